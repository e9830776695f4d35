/*
 * Backs three eSIM screens over one shared ESimStore: the owned eSIMs grouped by phase, restoring
 * eSIMs with a code, and showing an access code. The list model regroups its sections whenever the
 * store reports a change, while the restore model uses the same signal to learn that the reload
 * after a claim has ended. Answers to a claim or an access code request can arrive after their
 * model is destroyed, so those callbacks test a weak pointer to alive_ before touching any member.
 */
#include <sarnvpn/esim/esim_mine_model.hpp>

#include <algorithm>
#include <array>

namespace sarn::app::esim {

namespace {

// Sets the order of the sections. A phase left out here would get no section, and its eSIMs would
// vanish from the list.
constexpr std::array kPhases{ESim::Phase::active, ESim::Phase::upcoming, ESim::Phase::past};

// Spaces and tabs (with the no-break space) at both ends; line breaks count as characters.
std::string_view trimSpaces(std::string_view s) {
  auto isSpace = [](std::string_view t, std::size_t at, std::size_t& width) {
    if (t[at] == ' ' || t[at] == '\t') return width = 1, true;
    if (t.substr(at, 2) == "\xC2\xA0") return width = 2, true;
    return false;
  };
  std::size_t w = 0;
  while (!s.empty() && isSpace(s, 0, w)) s.remove_prefix(w);
  for (;;) {
    if (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && s.substr(s.size() - 2) == "\xC2\xA0") {
      // The no-break space is two bytes in UTF-8, so both go at once; removing one would leave a
      // broken character.
      s.remove_suffix(2);
    } else {
      return s;
    }
  }
}

std::size_t codePoints(std::string_view s) {
  // Skips UTF-8 continuation bytes (10xxxxxx), so "é", which takes two bytes, counts as one
  // character.
  return std::size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

ESimMineModel::ESimMineModel(ESimStore& store, std::function<platform::Date()> now)
    : store_(store), now_(now ? std::move(now) : std::function<platform::Date()>(platform::Date::now)) {
  watch_ = store_.changed().connect([this] { rebuild(); });
  rebuild();
}

ESimMineModel::~ESimMineModel() = default;

std::string_view ESimMineModel::sectionTitle(ESim::Phase phase) {
  switch (phase) {
    case ESim::Phase::active: return "Active";
    case ESim::Phase::upcoming: return "Ready to install";
    case ESim::Phase::past: return "Past";
  }
  return "Ready to install";
}

ESimMineModel::Block ESimMineModel::block() const {
  // eSIMs already held win over a running or failed reload, so the list stays on screen. The store
  // marks its eSIMs as loaded after a failure too, which leads to the empty block, where emptyText
  // gives the error.
  if (!store_.sims().empty()) return Block::list;
  return store_.simsLoaded() ? Block::empty : Block::loading;
}

std::string ESimMineModel::emptyText() const {
  return store_.simsError() ? *store_.simsError() : std::string(kEmptyHint);
}

void ESimMineModel::appeared() {
  // Phases depend on the clock, so the sections are regrouped even before new data arrives.
  rebuild();
  store_.loadSims();
}

void ESimMineModel::reload() { store_.loadSims(); }

void ESimMineModel::rebuild() {
  // One time serves all eSIMs and each phase is worked out once, so no eSIM can fall into two
  // sections or between them while the clock moves.
  const auto now = shownAt_ = now_();
  std::vector<ESim::Phase> phases;
  phases.reserve(store_.sims().size());
  for (const auto& sim : store_.sims()) phases.push_back(sim.phase(now, sim.hasCallsAndTexts()));
  sections_.clear();
  for (const auto phase : kPhases) {
    Section section{phase, std::string(sectionTitle(phase)), {}};
    for (std::size_t i = 0; i < phases.size(); ++i)
      if (phases[i] == phase) section.sims.push_back(store_.sims()[i]);
    if (!section.sims.empty()) sections_.push_back(std::move(section));
  }
  changed_.notify();
}

ESimRestoreModel::ESimRestoreModel(ESimStore& store) : store_(store) {
  watch_ = store_.changed().connect([this] {
    // The store notifies for its other data and at the start of a load as well, so busy_ holds
    // until the awaited load is over.
    if (!awaitingReload_ || store_.simsLoading()) return;
    awaitingReload_ = false;
    busy_ = false;
    changed_.notify();
  });
}

ESimRestoreModel::~ESimRestoreModel() = default;

void ESimRestoreModel::setCode(std::string code) {
  code_ = std::move(code);
  changed_.notify();
}

bool ESimRestoreModel::canRestore() const { return !busy_ && !done_ && codePoints(trimSpaces(code_)) >= kMinCharacters; }

std::string ESimRestoreModel::movedText(std::int64_t moved) {
  if (moved == 1) return "1 eSIM moved to this computer.";
  // A negative count from the service means nothing moved.
  return std::to_string(std::max<std::int64_t>(moved, 0)) + " eSIMs moved to this computer.";
}

void ESimRestoreModel::restore() {
  if (!canRestore()) return;
  busy_ = true;
  changed_.notify();
  store_.claim(code_, [this, alive = std::weak_ptr<int>(alive_)](Outcome<std::int64_t> outcome) {
    if (alive.expired()) return;
    if (const auto* moved = std::get_if<std::int64_t>(&outcome)) {
      done_ = true;
      message_ = movedText(*moved);
      // The store started its reload before this answer; busy clears once that load has finished.
      awaitingReload_ = store_.simsLoading();
      busy_ = awaitingReload_;
    } else {
      // done_ stays false here, so the same code can be sent again.
      message_ = store_.texts().userMessage(std::get<Failure>(outcome));
      busy_ = false;
    }
    changed_.notify();
  });
}

ESimAccessCodeModel::ESimAccessCodeModel(ESimStore& store) : store_(store) {}

ESimAccessCodeModel::~ESimAccessCodeModel() = default;

void ESimAccessCodeModel::load() {
  store_.accessCode([this, alive = std::weak_ptr<int>(alive_)](Outcome<std::string> outcome) {
    if (alive.expired()) return;
    if (auto* got = std::get_if<std::string>(&outcome))
      code_ = std::move(*got);
    else
      error_ = store_.texts().userMessage(std::get<Failure>(outcome));
    changed_.notify();
  });
}

}  // namespace sarn::app::esim
