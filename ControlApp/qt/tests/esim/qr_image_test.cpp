// QR round trip: the drawn code, 190 px on white with the view's 12-point margin, read back by zbarimg.
#include "esim/qr_image.hpp"

#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <QPainter>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace sarn::app::esim;

// Goes through the shell, so redirections in the command work. The exit status from pclose is
// dropped: a command that fails shows up as missing output, and a pipe that cannot be opened gives
// an empty string.
std::string run(const std::string& command) {
  std::string out;
  const std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
  return out;
}

TEST(QrImage, DrawnCodesDecodeToTheirPayload) {
  sarn::platform::testing::TempDir dir("sarn-esim-qr");
  const std::string payloads[] = {
      "LPA:1$smdp.example.com$K2-4DQ0R5-1Q1W2E3",
      "ethereum:0xdAC17F958D2ee523a2206206994597C13D831ec7@1/transfer?address=0x1111111111111111111111111111111111111111&uint256=12500000",
  };
  for (const auto& payload : payloads) {
    const QImage code = qrImageScaled(payload, 190);
    ASSERT_FALSE(code.isNull());
    EXPECT_EQ(code.size(), QSize(190, 190));
    // 214 is 190 plus 12 points of margin on both sides. The image has no quiet zone of its own,
    // so the white card supplies the one a reader needs.
    QImage card(214, 214, QImage::Format_RGB32);
    card.fill(Qt::white);
    // The temporary painter is destroyed at the end of this statement, which ends painting before
    // the card is saved.
    QPainter(&card).drawImage(12, 12, code);
    const auto file = (dir.path() / "code.png").string();
    ASSERT_TRUE(card.save(QString::fromStdString(file)));
    // The reader ends the raw payload with a line break, hence the added one. Its path comes in at
    // build time as a macro.
    EXPECT_EQ(run(std::string(SARN_ZBARIMG) + " --quiet --raw '" + file + "' 2>/dev/null"), payload + "\n");
  }
}

TEST(QrImage, ModulesScaledWithHardEdges) {
  const QImage image = qrImage("LPA:1$smdp.example.com$ABC", 10);
  ASSERT_FALSE(image.isNull());
  // Ten pixels a module, so a width that is not a multiple of ten would mean cut or stretched
  // modules.
  EXPECT_EQ(image.width() % 10, 0);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const int v = qGray(image.pixel(x, y));
      ASSERT_TRUE(v == 0 || v == 255) << x << "," << y;  // no smoothing
    }
  EXPECT_EQ(qGray(image.pixel(0, 0)), 0);  // the finder pattern, no quiet zone
}

TEST(QrImage, NoImageForWhatTheGeneratorRefuses) {
  EXPECT_TRUE(qrImage("", 10).isNull());
  EXPECT_TRUE(qrImage(std::string(8192, 'x'), 10).isNull());
  EXPECT_TRUE(qrImageScaled("", 190).isNull());
}

}  // namespace
