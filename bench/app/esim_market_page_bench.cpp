// The eSIM market page (offscreen, software renderer) over the local eSIM service, whose catalogue
// answer is held back for two seconds, so what shows first comes from the cached catalogue file:
// - cold open: from making the window with the page over a cached 250-destination catalogue to its
//   first frame showing the rows, against a bare Qt Quick window's first frame made just before in
//   the same process (so both pay for the process's first Qt Quick window); also warm opens of both;
// - scrolling: the destination list top to bottom and the strip of 300 collections, each with its
//   own picture, left to right, twice, at 60 steps a second: time per step until its frame against
//   a bare ListView of as many text rows and a bare strip of as many rectangles moved the same way
//   (goal: no frame over 16 ms), each picture fetched once over both passes, and the frames drawn
//   while the page then sits idle (goal: none).
// usage: bench_esim_market_page [--steps N] [--idle S]
#include "esim_page_bench_rig.hpp"

#include <QAbstractItemModel>
#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QTest>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

namespace {

using namespace sarn::app;
using namespace std::chrono_literals;
using namespace sarn::app::bench;
using sarn::app::testing::FrameCounter;
using sarn::app::testing::find;
using json = nlohmann::json;

constexpr int kDestinations = 250;
constexpr int kCountries = 200;  // the rest are regions, listed under Regional
constexpr int kCollections = 300;

// 200 countries under two-letter ids (ICU names most of them, so the letters vary) and 50 regions.
json catalogue() {
  json countries = json::array(), regions = json::array();
  for (int i = 0; i < kDestinations; ++i) {
    const bool country = i < kCountries;
    const std::string id = country ? std::string{char('A' + i / 26), char('A' + i % 26)} : "region-" + std::to_string(i);
    json d{{"id", id}, {"kind", country ? "country" : "region"}, {"name", "Destination " + std::to_string(i)},
           {"flag", "\U0001F30D"}, {"has_5g", i % 3 == 0}, {"popularity", i}, {"plan_count", 12},
           {"from_cents", 299 + 7 * i}};
    if (!country) d["countries"] = json::array({"DE", "FR", "IT", "ES"});
    (country ? countries : regions).push_back(std::move(d));
  }
  return {{"countries", countries}, {"regions", regions}, {"popular", json::array()}};
}

json collections(const std::string& base) {
  json list = json::array();
  for (int i = 0; i < kCollections; ++i)
    list.push_back(json{{"id", "c" + std::to_string(i)}, {"title", "Collection " + std::to_string(i)},
                        {"starts", "2026-06-01"}, {"ends", "2026-08-31"},
                        {"image", base + "/pictures/" + std::to_string(i) + ".png"}});
  return {{"collections", list}};
}

// A 560 × 320 picture (twice the card) of its own colours.
std::string picture(int i) {
  QImage image(560, 320, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb((i * 37 + x / 3) % 256, (i * 11 + y / 2) % 256, (i * 5) % 256));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// Moves `view` through its rows in `steps` steps paced at 60 a second, each step until its frame.
void scroll(QQuickWindow* window, QQuickItem* view, int steps, FrameTimes& times) {
  const int count = view->property("count").toInt();
  QElapsedTimer pace;
  pace.start();
  for (int s = 0; s <= steps; ++s) {
    times.ms.push_back(changeToFrame(window, [&] {
      QMetaObject::invokeMethod(view, "positionViewAtIndex", Q_ARG(int, (count - 1) * s / std::max(steps, 1)),
                                Q_ARG(int, 1 /* Beginning */));
    }));
    const qint64 next = qint64((s + 1) * 1000.0 / 60);
    if (next > pace.elapsed()) QTest::qWait(int(next - pace.elapsed()));
  }
}

int destinationRows(QQuickItem* list) {
  auto* model = list ? list->property("model").value<QAbstractItemModel*>() : nullptr;
  if (!model) return 0;
  const int role = model->roleNames().key("kind");
  int n = 0;
  for (int i = 0; i < model->rowCount(); ++i) n += model->index(i, 0).data(role).toString() == "destination";
  return n;
}

void report(const char* what, const FrameTimes& page, const FrameTimes& bare) {
  std::printf("%-44s %8.2f ms mean, %6.2f worst, %3zu over 16 ms; bare %6.2f mean, %6.2f worst; ratio %.2f\n", what,
              page.mean(), page.worst(), page.over(16), bare.mean(), bare.worst(), page.mean() / std::max(bare.mean(), 1e-3));
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = int(esimArgument(argc, argv, "--steps", 600, 10));
  const double idleSeconds = esimArgument(argc, argv, "--idle", 3, 0.5);
  const std::string catalogueBody = catalogue().dump();
  ESimPageRig rig([&](const std::filesystem::path& dir) { std::ofstream(dir / "esim-catalog.json") << catalogueBody; });
  auto& server = rig.service.server();
  server.route("GET", "/v1/destinations", [&](const auto&) { return sarn::scoring::Reply{200, catalogueBody, "application/json", {}, 2000ms}; });
  const std::string collectionsBody = collections(rig.service.base()).dump();
  server.route("GET", "/v1/collections", [&](const auto&) { return sarn::scoring::Reply{200, collectionsBody}; });
  std::vector<std::string> pictures;
  for (int i = 0; i < kCollections; ++i) pictures.push_back(picture(i));
  server.route("GET", "/pictures/", [&](const sarn::scoring::RecordedRequest& r) {
    const int i = std::atoi(r.path.c_str() + std::strlen("/pictures/"));
    return i >= 0 && i < kCollections ? sarn::scoring::Reply{200, pictures[std::size_t(i)], "image/png"} : sarn::scoring::Reply{404, ""};
  }, true);

  // Cold: the process's first bare window, then the page over the cached catalogue.
  QElapsedTimer t;
  t.start();
  auto bare = rig.show("Rectangle { anchors.fill: parent; color: Theme.pageBackground }");
  if (!bare || bare->grabWindow().isNull()) return failedAt("bench_esim_market_page", 1);
  const double bareCold = double(t.nsecsElapsed()) / 1e6;
  bare.reset();
  const auto openPage = [&](double& ms) {
    QElapsedTimer clock;
    clock.start();
    auto w = rig.show(R"(ESimMarketView { objectName: "page"; anchors.fill: parent })");
    if (!w || !sarn::app::testing::waitFor([&] { return destinationRows(find<QQuickItem>(w.get(), "marketList")) == kCountries; }, 10s))
      return std::unique_ptr<QQuickWindow>();
    if (w->grabWindow().isNull()) return std::unique_ptr<QQuickWindow>();
    ms = double(clock.nsecsElapsed()) / 1e6;
    return w;
  };
  double pageCold = 0;
  auto page = openPage(pageCold);
  if (!page) return failedAt("bench_esim_market_page", 2);
  // The service holds its answer 2 s: rows drawn sooner came from the file.
  std::printf("%-44s %8.1f ms; bare window %.1f ms; ratio %.2f (from the file: %s)\n", "cold open, 250 cached destinations",
              pageCold, bareCold, pageCold / std::max(bareCold, 1e-3), pageCold < 2000 ? "yes" : "NO");
  page.reset();
  FrameTimes warmPage, warmBare;
  for (int i = 0; i < 5; ++i) {
    double ms = 0;
    if (!openPage(ms)) return failedAt("bench_esim_market_page", 3);
    warmPage.ms.push_back(ms);
    QElapsedTimer clock;
    clock.start();
    auto b = rig.show("Rectangle { anchors.fill: parent; color: Theme.pageBackground }");
    if (!b || b->grabWindow().isNull()) return failedAt("bench_esim_market_page", 4);
    warmBare.ms.push_back(double(clock.nsecsElapsed()) / 1e6);
  }
  report("warm open (5 times)", warmPage, warmBare);

  // Scrolling, twice through both, once the held-back catalogue answer is in.
  page = openPage(pageCold);
  if (!page || !sarn::app::testing::waitFor([&] { return !rig.shell->context().esimStore().catalogLoading(); }, 10s)) return failedAt("bench_esim_market_page", 5);
  auto* list = find<QQuickItem>(page.get(), "marketList");
  auto* strip = find<QQuickItem>(page.get(), "collectionStrip");
  if (!list || !sarn::app::testing::waitFor([&] { return strip && strip->property("count").toInt() == kCollections; }, 10s)) return failedAt("bench_esim_market_page", 6);
  QTest::qWait(500);
  FrameTimes listTimes, stripTimes;
  for (int pass = 0; pass < 2; ++pass) {
    QMetaObject::invokeMethod(list, "positionViewAtBeginning");
    QTest::qWait(200);
    scroll(page.get(), strip, 2 * kCollections, stripTimes);
    scroll(page.get(), list, steps, listTimes);
  }
  const int rows = list->property("count").toInt();
  int again = 0, missing = 0;
  const auto countPictures = [&] {
    again = missing = 0;
    for (int i = 0; i < kCollections; ++i) {
      const auto n = server.count("/pictures/" + std::to_string(i) + ".png");
      again += n > 1;
      missing += n == 0;
    }
    return missing == 0;
  };
  const bool fetched = sarn::app::testing::waitFor(countPictures, 20s);
  QTest::qWait(1000);  // any second request would have come by now
  countPictures();
  // Idle: nothing moves, nothing loads.
  QMetaObject::invokeMethod(list, "positionViewAtBeginning");
  QTest::qWait(1000);
  FrameCounter idle(page.get());
  QTest::qWait(int(idleSeconds * 1000));
  const int idleFrames = idle.frames();
  page.reset();

  auto bareList = rig.show(std::string(R"(
    Column {
      anchors.fill: parent; anchors.margins: 20
      ListView {
        objectName: "strip"; width: parent.width; height: 164; orientation: ListView.Horizontal; spacing: 12; clip: true
        model: )") + std::to_string(kCollections) + R"(
        delegate: Rectangle { required property int index; width: 280; height: 160; radius: 18; color: Qt.hsla((index % 36) / 36, 0.5, 0.5, 1)
          Text { anchors.bottom: parent.bottom; anchors.margins: 14; x: 14; text: "Collection " + parent.index; color: "white" } }
      }
      ListView {
        objectName: "rows"; width: parent.width; height: parent.height - 164; clip: true
        model: )" + std::to_string(rows) + R"(
        delegate: Text { required property int index; width: ListView.view.width; height: 56; text: "Destination " + index }
      }
    })");
  if (!bareList) return failedAt("bench_esim_market_page", 7);
  QTest::qWait(500);
  FrameTimes bareListTimes, bareStripTimes;
  for (int pass = 0; pass < 2; ++pass) {
    QMetaObject::invokeMethod(find<QQuickItem>(bareList.get(), "rows"), "positionViewAtBeginning");
    scroll(bareList.get(), find<QQuickItem>(bareList.get(), "strip"), 2 * kCollections, bareStripTimes);
    scroll(bareList.get(), find<QQuickItem>(bareList.get(), "rows"), steps, bareListTimes);
  }
  report(("list of " + std::to_string(rows) + " rows, twice").c_str(), listTimes, bareListTimes);
  report("strip of 300 collections with pictures, twice", stripTimes, bareStripTimes);
  std::printf("pictures: %d of %d fetched%s, %d fetched more than once (goal: each once)\n", kCollections - missing,
              kCollections, fetched ? "" : " (waited 20 s)", again);
  std::printf("frames over %.1f s of idle page: %d (goal: 0)\n", idleSeconds, idleFrames);
  return 0;
}
