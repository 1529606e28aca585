#include <algorithm>
#include <array>
#include <optional>

#include "lib/bytesub/bytesub.h"
#include "lib/keys/keys.h"
#include "lib/keysearch/keysearch.h"
#include "repair.h"

namespace repair {

namespace {

// A byte the text model finds less likely after the one before than noise
// would make it, by this many bits (1 in 2^15): in text such bytes are few; out of
// step, the tables give them at every other byte.
constexpr int NoiseWeight = -7 * keysearch::TextModel::WeightUnit;
// Plain bytes are text where a stretch of this many at the start scores so
// many bits a byte above noise in findkey's model (noise: -0.73; prose,
// DOS text, code pages 437 and 850: 1.5 and more).
constexpr std::size_t TextWindow = 1024;
constexpr std::size_t TextWindows = 4;
constexpr double LeastTextScore = 0.4;
// The model first learns the stretches of this many plain bytes that read
// as text in the file's first FirstLearnt.
constexpr std::size_t LearnWindow = 256;
constexpr std::size_t FirstLearnt = 65536;
constexpr std::size_t LeastLearnt = 2048;
constexpr std::size_t DetectorLearnt = 2048;
// The start judged for text, and how few noise bytes text holds there.
constexpr std::size_t TextProbe = 4096;
constexpr double TextNoiseShare = 0.01;
constexpr std::size_t LeastTextProbe = 256;
// Damage shows as this many noise bytes within a window.
constexpr std::size_t TriggerWindow = 128;
constexpr std::size_t TriggerCount = 2;
// Where no repair fits, noise bytes up to this many times the text's own
// share (beyond TriggerCount) are taken for its own.
constexpr double OwnNoiseFactor = 4;
constexpr double LeastOwnShare = 0.0005;
constexpr std::size_t OwnJudgeLength = 4096;
// A changed byte spoils the plain bytes only where later bytes meet the
// table entries it moved: noise bytes this far apart, going back from a
// cluster, belong to it, and the damage lies at most SearchBack before the
// first of them.
constexpr std::size_t ChainGap = 384;
constexpr std::size_t SearchBack = 256;
// Plain bytes a repair is judged on.
constexpr std::size_t JudgeLength = 1024;
constexpr std::size_t LongJudgeLength = 32768;
// Bits of plausibility by which a choice must beat the next one.
constexpr double RivalMargin = 4;
// A repair is made only where the text behind it, this long, fits the model
// better than the bytes as they stand by this many bits: no byte is changed
// without such evidence. (Wrong repairs of undamaged text were seen to gain
// up to 53 bits, in runs of blanks turned into runs of another byte; true
// ones gain 800 and more.)
constexpr std::size_t EvidenceLength = 8192;
constexpr double EvidenceMargin = 200;
// Tables out of step give noise bytes at every other byte or so; a
// changed byte only now and then.
constexpr double OutOfStepShare = 0.25;
constexpr std::size_t OutOfStepProbe = 512;
// Positions tried at most before a cluster.
constexpr std::size_t MostSearched = 384;
// Near the damage found, a shorter run of 0x00 than LeastSectorRun already
// marks an unreadable sector.
constexpr std::size_t LeastSectorRunNearDamage = 16;
constexpr std::size_t SnapshotEvery = 256;

struct CipherState {
  bytesub::SubstCipher Tables;
  keys::KeyStream Keys;
};

enum class Guess { Changed, Lost, Extra };

struct Trial {
  Guess Kind = Guess::Changed;
  std::size_t At = 0; // the cipher byte, from the segment's start
  std::uint8_t Plain = 0;
  std::size_t Noise = 0;
  double Score = 0;
};

class BytesubRepairer {
public:
  BytesubRepairer(const TransferRepair& transfer, std::uint32_t key)
      : Transfer(transfer), Bytes(transfer.Bytes) {
    Start.Keys.KeySeed = key;
    bytesub::BuildInverseTable(Start.Tables, Start.Keys);
  }

  RescueResult Run();

private:
  // Deciphers from `state` on, the cipher bytes from `at`, into `plain`,
  // keeping a state every SnapshotEvery bytes.
  void DecipherRest(CipherState state, std::size_t at, std::vector<std::uint8_t>& plain,
                    std::vector<CipherState>& snapshots) const;
  // Noise bytes among the next `length` plain bytes that `state` deciphers
  // from cipher byte `at` on, behind the plain byte `before`; stops
  // counting above `limit`. `score`: their weights' sum, in bits.
  std::size_t CountNoiseAhead(CipherState state, std::size_t at, std::size_t length,
                              std::size_t limit, double& score, std::uint8_t before) const;
  // The plain byte before Plain[at], the one before the stretch for 0.
  std::uint8_t Before(const std::vector<std::uint8_t>& plain, std::size_t at) const {
    return at > 0 ? plain[at - 1] : StretchBefore;
  }
  bool IsNoiseAt(const std::vector<std::uint8_t>& plain, std::size_t at) const {
    return Model.Weigh(Before(plain, at), plain[at]) < NoiseWeight;
  }
  // The same to the detector, which knows only the text before.
  bool IsNoiseAhead(const std::vector<std::uint8_t>& plain, std::size_t at) const {
    return Detector.Weigh(Before(plain, at), plain[at]) < NoiseWeight;
  }
  double Weigh(std::uint8_t before, std::uint8_t b) const {
    return static_cast<double>(Model.Weigh(before, b)) / keysearch::TextModel::WeightUnit;
  }
  // Whether the plain bytes at the start read as text, in findkey's model.
  bool LooksLikeText() const;
  // Whether the trial's text, EvidenceLength long, fits far better than the
  // bytes as they stand.
  bool ShowsEvidence(const Trial& trial) const;
  // An unreadable sector at cipher byte `sector`: its plain bytes are lost,
  // those behind it kept, uncertain until the tables are back in step; the
  // plain byte of the new stretch to go on judging from.
  std::size_t PassSector(std::size_t sector);
  std::optional<std::size_t> FindTrigger(const std::vector<std::uint8_t>& plain, std::size_t from);
  // The model learns the plain bytes of the stretch before `at`, which no
  // damage was found in, now and then: damage is judged by what the text
  // before it was.
  void LearnUpTo(std::size_t at);
  // The first model: the text-like stretches of the file's start.
  void LearnStart();
  std::optional<Trial> FindRepair(std::size_t segment, const std::vector<CipherState>& snapshots,
                                  const std::vector<std::uint8_t>& plain,
                                  std::size_t trigger) const;
  // Whether the plain bytes from `trigger` on are noise, as under tables
  // out of step, and not text with a few odd bytes.
  bool IsOutOfStep(const std::vector<std::uint8_t>& plain, std::size_t trigger) const;
  // Runs of noise bytes among the JudgeLength plain bytes from `trigger` on.
  std::size_t CountNoiseRuns(const std::vector<std::uint8_t>& plain, std::size_t trigger) const;
  std::optional<std::size_t> FindSector(std::size_t from, std::size_t to) const;
  ByteRange Damaged(std::size_t from, std::size_t to) const {
    return {Transfer.MapToDamaged(from), Transfer.MapToDamaged(to - 1) + 1};
  }
  // The state that deciphers plain byte `at` of the stretch that starts at
  // cipher byte `segment`: the snapshot before it, brought forward.
  CipherState ReplayTo(const std::vector<CipherState>& snapshots, std::size_t segment,
                       std::size_t at) const;

  // Noise bytes among Plain[from..to-1], and their share of its first
  // `length`.
  std::size_t CountNoise(std::size_t from, std::size_t to) const;
  double ShareNoise(std::size_t length) const;
  // Whether the noise bytes from `trigger` on are no more than the text
  // holds elsewhere: odd bytes of its own, not damage.
  // Whether neither model sees more noise bytes than a trigger's behind
  // `trigger`: a cluster of odd bytes, and text again.
  bool IsQuietAfter(std::size_t trigger) const {
    const std::size_t end = std::min(Plain.size(), trigger + OwnJudgeLength);
    std::size_t seen = 0;
    std::size_t ahead = 0;
    for (std::size_t at = trigger; at < end; ++at) {
      seen += IsNoiseAt(Plain, at) ? 1u : 0u;
      ahead += IsNoiseAhead(Plain, at) ? 1u : 0u;
    }
    return seen <= TriggerCount && ahead <= TriggerCount;
  }
  bool IsTextsOwn(std::size_t trigger, double leastShare, std::size_t slack, bool ahead) const {
    // Damage goes on spoiling bytes for thousands behind it; odd pairs of a
    // text's own come in short clusters. `ahead`: as the detector sees it.
    const std::size_t end = std::min(Plain.size(), trigger + OwnJudgeLength);
    double share = OwnNoiseShare;
    std::size_t noise = 0;
    if (ahead) {
      share = ScannedUpTo > 0 ? static_cast<double>(ScannedNoise) / static_cast<double>(ScannedUpTo)
                              : 0;
      for (std::size_t at = trigger; at < end; ++at) {
        noise += IsNoiseAhead(Plain, at) ? 1u : 0u;
      }
    } else {
      noise = CountNoise(trigger, end);
    }
    const double own = std::max(share, leastShare) * static_cast<double>(end - trigger);
    return static_cast<double>(noise) <= static_cast<double>(slack) + OwnNoiseFactor * own;
  }
  // Sets TextShare from the start of the plain bytes.
  void JudgeTextShare();
  // Finds and repairs the damage stretch by stretch, until none is left or
  // the rest is given up.
  void RepairStretches();
  // Whether the file stops where a text-mode copy would have cut it.
  void JudgeEnd();
  // Reports the rest of the stretch from `trigger` as lost behind an
  // unreadable sector, or else as uncertain.
  void GiveUpRest(std::optional<std::size_t> sector, std::size_t trigger);
  // Keeps the plain bytes before the repair and the byte it gives, then
  // deciphers on from behind it: the cipher byte it goes on from.
  std::size_t ApplyRepair(Trial trial);
  // Chooses among the plain bytes that fit as well as the trial's; true
  // when the choice stays a guess.
  bool SettlePlainByte(Trial& trial, const CipherState& state, std::size_t cipherAt) const;

  const TransferRepair& Transfer;
  std::span<const std::uint8_t> Bytes;
  // The model that judges repairs knows the text-like start of the file;
  // the detector, which finds where damage starts, only what stands before.
  keysearch::TextModel Model;
  keysearch::TextModel Detector;
  std::uint8_t StretchBefore = 0x0A; // the plain byte before the stretch
  CipherState Start;
  double TextShare = 0;         // of noise bytes in the text's start
  double OwnNoiseShare = 0;     // of noise bytes in the text's start
  std::uint64_t Learnt = 0;     // plain bytes of the output the model has seen
  std::uint64_t NextSettle = 0; // where it learns next
  // Noise bytes among the first ScannedUpTo of the stretch, found clean.
  std::size_t ScannedNoise = 0;
  std::size_t ScannedUpTo = 0;
  RescueResult Result;
  // The stretch being judged: cipher byte Segment on, deciphered as Plain,
  // with a state every SnapshotEvery bytes.
  std::size_t Segment = 0;
  std::vector<std::uint8_t> Plain;
  std::vector<CipherState> Snapshots;
};

void BytesubRepairer::DecipherRest(CipherState state, std::size_t at,
                                   std::vector<std::uint8_t>& plain,
                                   std::vector<CipherState>& snapshots) const {
  plain.assign(Bytes.begin() + static_cast<std::ptrdiff_t>(at), Bytes.end());
  snapshots.clear();
  for (std::size_t done = 0; done < plain.size(); done += SnapshotEvery) {
    snapshots.push_back(state);
    const std::size_t count = std::min(SnapshotEvery, plain.size() - done);
    bytesub::DecodeBytes(state.Tables, state.Keys, plain.data() + done, count);
  }
  snapshots.push_back(state);
}

std::size_t BytesubRepairer::CountNoiseAhead(CipherState state, std::size_t at, std::size_t length,
                                             std::size_t limit, double& score,
                                             std::uint8_t before) const {
  constexpr std::size_t Piece = 32;
  std::array<std::uint8_t, Piece> plain{};
  std::size_t noise = 0;
  score = 0;
  const std::size_t end = std::min(Bytes.size(), at + length);
  for (std::size_t from = at; from < end; from += Piece) {
    const std::size_t count = std::min(Piece, end - from);
    std::copy_n(Bytes.begin() + static_cast<std::ptrdiff_t>(from), count, plain.begin());
    bytesub::DecodeBytes(state.Tables, state.Keys, plain.data(), count);
    for (std::size_t i = 0; i < count; ++i) {
      const int weight = Model.Weigh(before, plain[i]);
      noise += weight < NoiseWeight ? 1u : 0u;
      score += static_cast<double>(weight);
      before = plain[i];
    }
    if (noise > limit) {
      break;
    }
  }
  score /= keysearch::TextModel::WeightUnit;
  return noise;
}

namespace {

// Control bytes are no text's own, but what damage gives.
bool IsControlByte(std::uint8_t b) {
  return (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != 0x0C && b != 0x1A) || b == 0x7F;
}

} // namespace

void BytesubRepairer::LearnStart() {
  // Up to where control bytes first come together.
  std::size_t end = std::min(Plain.size(), FirstLearnt);
  for (std::size_t from = 0; from < end; from += LearnWindow) {
    const std::span<const std::uint8_t> window =
        std::span(Plain).subspan(from, std::min(LearnWindow, end - from));
    if (std::count_if(window.begin(), window.end(), IsControlByte) >= 2) {
      end = std::max(from, std::min(end, LeastLearnt));
      break;
    }
    if (keysearch::ScorePlainBytes(window) >= LeastTextScore) {
      Model.Learn(window);
      if (from < DetectorLearnt) {
        Detector.Learn(window);
      }
    }
  }
  Model.Settle();
  Detector.Settle();
  Learnt = std::min(end, DetectorLearnt);
  NextSettle = 2 * std::max<std::uint64_t>(Learnt, 1);
}

void BytesubRepairer::LearnUpTo(std::size_t at) {
  const std::uint64_t upTo = Result.Plain.size() + at;
  if (upTo < NextSettle || upTo <= Learnt) {
    return;
  }
  const std::uint64_t from = std::max<std::uint64_t>(Learnt, Result.Plain.size());
  Detector.Learn(std::span(Plain).subspan(static_cast<std::size_t>(from - Result.Plain.size()),
                                          static_cast<std::size_t>(upTo - from)));
  Detector.Settle();
  Learnt = upTo;
  NextSettle = 2 * upTo;
}

std::optional<std::size_t> BytesubRepairer::FindTrigger(const std::vector<std::uint8_t>& plain,
                                                        std::size_t from) {
  std::size_t inWindow = 0;
  for (std::size_t at = from; at < plain.size(); ++at) {
    if (&plain == &Plain && at >= from + TriggerWindow) {
      // Bytes a window behind, where no damage was found.
      LearnUpTo(at - TriggerWindow);
      while (ScannedUpTo + TriggerWindow <= at) {
        ScannedNoise += IsNoiseAhead(plain, ScannedUpTo) ? 1u : 0u;
        ++ScannedUpTo;
      }
    }
    inWindow += IsNoiseAhead(plain, at) ? 1u : 0u;
    if (at >= from + TriggerWindow) {
      inWindow -= IsNoiseAhead(plain, at - TriggerWindow) ? 1u : 0u;
    }
    if (inWindow >= TriggerCount) {
      // The first noise byte of the window.
      std::size_t first = at >= from + TriggerWindow ? at + 1 - TriggerWindow : from;
      while (!IsNoiseAhead(plain, first)) {
        ++first;
      }
      return first;
    }
  }
  return std::nullopt;
}

bool BytesubRepairer::IsOutOfStep(const std::vector<std::uint8_t>& plain,
                                  std::size_t trigger) const {
  const std::size_t end = std::min(plain.size(), trigger + OutOfStepProbe);
  std::size_t noise = 0;
  for (std::size_t at = trigger; at < end; ++at) {
    noise += IsNoiseAt(plain, at) ? 1u : 0u;
  }
  return static_cast<double>(noise) >= OutOfStepShare * static_cast<double>(end - trigger);
}

std::size_t BytesubRepairer::CountNoiseRuns(const std::vector<std::uint8_t>& plain,
                                            std::size_t trigger) const {
  const std::size_t end = std::min(plain.size(), trigger + JudgeLength);
  std::size_t runs = 0;
  for (std::size_t at = trigger; at < end; ++at) {
    runs += IsNoiseAhead(plain, at) && (at == trigger || !IsNoiseAhead(plain, at - 1)) ? 1u : 0u;
  }
  return runs;
}

std::optional<std::size_t> BytesubRepairer::FindSector(std::size_t from, std::size_t to) const {
  to = std::min(to, Bytes.size());
  if (from >= to) {
    return std::nullopt;
  }
  const std::vector<ByteRange> runs =
      FindSectorRuns(Bytes.subspan(from, to - from), LeastSectorRunNearDamage);
  if (runs.empty()) {
    return std::nullopt;
  }
  return from + static_cast<std::size_t>(runs.front().First);
}

std::optional<Trial> BytesubRepairer::FindRepair(std::size_t segment,
                                                 const std::vector<CipherState>& snapshots,
                                                 const std::vector<std::uint8_t>& plain,
                                                 std::size_t trigger) const {
  std::size_t earliest = trigger;
  for (std::size_t at = trigger; at > 0 && trigger - at < ChainGap * 8;) {
    --at;
    if (earliest - at > ChainGap) {
      break;
    }
    if (IsNoiseAt(plain, at)) {
      earliest = at;
    }
  }
  const std::size_t lowest = trigger > MostSearched ? trigger - MostSearched : 0;
  const std::size_t first = std::max(earliest > SearchBack ? earliest - SearchBack : 0, lowest);
  CipherState state = ReplayTo(snapshots, segment, first);
  std::size_t at = first;
  std::optional<Trial> best;
  // A repair must do better than this: fewer noise bytes than set off the
  // search, and than the text holds of its own.
  std::size_t bestNoise = std::max(
      TriggerCount, static_cast<std::size_t>(2 * TextShare * static_cast<double>(JudgeLength)));
  for (; at <= trigger && segment + at < Bytes.size(); ++at) {
    const std::size_t cipherAt = segment + at;
    const std::uint8_t before = Before(plain, at);
    const auto consider = [&](Guess kind, std::uint8_t value, const CipherState& tried,
                              std::size_t from, double extra, std::uint8_t last) {
      double score = 0;
      const std::size_t noise = CountNoiseAhead(tried, from, JudgeLength, bestNoise, score, last);
      score += extra;
      if (noise < bestNoise || (best && noise == bestNoise && score > best->Score)) {
        bestNoise = noise;
        best = Trial{kind, at, value, noise, score};
      }
    };
    for (unsigned value = 0; value < 256; ++value) {
      const auto p = static_cast<std::uint8_t>(value);
      // The plain byte p, whatever cipher byte stood for it, moves the
      // entries as the encoder moved them.
      CipherState tried = state;
      bytesub::DecodeByte(tried.Tables, tried.Keys, tried.Tables.SubstTable[p]);
      consider(Guess::Changed, p, tried, cipherAt + 1, Weigh(before, p), p);
      consider(Guess::Lost, p, tried, cipherAt, Weigh(before, p), p);
    }
    consider(Guess::Extra, 0, state, cipherAt + 1, 0, before);
    // On to the next byte as it stands.
    std::uint8_t byte = Bytes[cipherAt];
    bytesub::DecodeBytes(state.Tables, state.Keys, &byte, 1);
  }
  return best;
}

CipherState BytesubRepairer::ReplayTo(const std::vector<CipherState>& snapshots,
                                      std::size_t segment, std::size_t at) const {
  CipherState state = snapshots[at / SnapshotEvery];
  const std::size_t base = at - at % SnapshotEvery;
  std::vector<std::uint8_t> skipped(Bytes.begin() + static_cast<std::ptrdiff_t>(segment + base),
                                    Bytes.begin() + static_cast<std::ptrdiff_t>(segment + at));
  bytesub::DecodeBytes(state.Tables, state.Keys, skipped.data(), skipped.size());
  return state;
}

std::size_t BytesubRepairer::CountNoise(std::size_t from, std::size_t to) const {
  std::size_t noise = 0;
  for (std::size_t at = from; at < to; ++at) {
    noise += IsNoiseAt(Plain, at) ? 1u : 0u;
  }
  return noise;
}

double BytesubRepairer::ShareNoise(std::size_t length) const {
  return length > 0 ? static_cast<double>(CountNoise(0, length)) / static_cast<double>(length) : 0;
}

void BytesubRepairer::JudgeTextShare() {
  // Only text tells where it stops being itself.
  const std::size_t probe = std::min(Plain.size(), TextProbe);
  TextShare = ShareNoise(probe);
  if (TextShare > TextNoiseShare) {
    // Damage early in the file spoils the start judged: the bytes before
    // the tables fall out of step may still be text.
    std::optional<std::size_t> first = FindTrigger(Plain, 0);
    while (first && *first < probe && !IsOutOfStep(Plain, *first)) {
      first = FindTrigger(Plain, *first + TriggerWindow);
    }
    if (first && *first >= LeastTextProbe && ShareNoise(*first) <= TextNoiseShare) {
      TextShare = ShareNoise(*first);
    }
  }
}

void BytesubRepairer::GiveUpRest(std::optional<std::size_t> sector, std::size_t trigger) {
  // Out of step from here on, or text that only looks so: behind an
  // unreadable sector nothing is to be had; elsewhere the bytes are kept
  // as deciphered, since they may be right, and counted as uncertain.
  const std::size_t cut = sector ? std::max(*sector, Segment) - Segment : trigger;
  Finding finding;
  finding.Kind = sector ? FindingKind::RestLost : FindingKind::RestUncertain;
  finding.Value = sector ? 1u : 0u;
  finding.Damaged = Damaged(Segment + cut, Bytes.size());
  finding.Plain = {Result.Plain.size() + cut, Result.Plain.size() + Plain.size()};
  Result.Findings.push_back(finding);
  if (sector) {
    Result.Lost += Plain.size() - cut;
    Plain.resize(cut);
  } else {
    Result.Uncertain += Plain.size() - cut;
  }
}

bool BytesubRepairer::SettlePlainByte(Trial& trial, const CipherState& state,
                                      std::size_t cipherAt) const {
  // The plain bytes that fit as well are judged again on a longer stretch,
  // where a wrong one's table change shows sooner or later; one that
  // still fits as well leaves the choice a guess.
  const std::size_t judgeFrom = trial.Kind == Guess::Changed ? cipherAt + 1 : cipherAt;
  const std::uint8_t before = Before(Plain, trial.At);
  const auto judge = [&](unsigned value, std::size_t length, std::size_t limit, double& score) {
    const auto p = static_cast<std::uint8_t>(value);
    CipherState tried = state;
    bytesub::DecodeByte(tried.Tables, tried.Keys, tried.Tables.SubstTable[p]);
    const std::size_t noise = CountNoiseAhead(tried, judgeFrom, length, limit, score, p);
    score += Weigh(before, p);
    return noise;
  };
  std::vector<unsigned> fits;
  double unused = 0;
  for (unsigned value = 0; value < 256; ++value) {
    if (value == trial.Plain || judge(value, JudgeLength, trial.Noise, unused) <= trial.Noise) {
      fits.push_back(value);
    }
  }
  if (fits.size() <= 1) {
    return false;
  }
  // Fewest noise bytes, then the most plausible: a wrong table entry may
  // give other letters only.
  struct Judged {
    std::size_t Noise;
    double Score;
    unsigned Value;
  };
  std::vector<Judged> judged;
  for (const unsigned value : fits) {
    double score = 0;
    const std::size_t noise = judge(value, LongJudgeLength, LongJudgeLength, score);
    judged.push_back({noise, score, value});
  }
  std::sort(judged.begin(), judged.end(), [](const Judged& a, const Judged& b) {
    return a.Noise != b.Noise ? a.Noise < b.Noise : a.Score > b.Score;
  });
  trial.Plain = static_cast<std::uint8_t>(judged[0].Value);
  return judged[1].Noise == judged[0].Noise && judged[0].Score - judged[1].Score < RivalMargin;
}

std::size_t BytesubRepairer::ApplyRepair(Trial trial) {
  Result.Plain.insert(Result.Plain.end(), Plain.begin(),
                      Plain.begin() + static_cast<std::ptrdiff_t>(trial.At));
  CipherState state = ReplayTo(Snapshots, Segment, trial.At);
  const std::size_t cipherAt = Segment + trial.At;
  const bool rivalled = trial.Kind != Guess::Extra && SettlePlainByte(trial, state, cipherAt);
  Finding finding;
  if (rivalled) {
    finding.Count = 1;
    ++Result.Uncertain;
  }
  finding.Damaged = Damaged(cipherAt, cipherAt + 1);
  finding.Plain = {Result.Plain.size(), Result.Plain.size() + 1};
  std::size_t next = cipherAt + 1;
  switch (trial.Kind) {
  case Guess::Changed:
  case Guess::Lost:
    bytesub::DecodeByte(state.Tables, state.Keys, state.Tables.SubstTable[trial.Plain]);
    Result.Plain.push_back(trial.Plain);
    finding.Kind = trial.Kind == Guess::Changed ? FindingKind::ByteChanged : FindingKind::ByteLost;
    next = trial.Kind == Guess::Changed ? cipherAt + 1 : cipherAt;
    break;
  case Guess::Extra:
    finding.Kind = FindingKind::ByteExtra;
    finding.Plain = {Result.Plain.size(), Result.Plain.size()};
    break;
  }
  Result.Findings.push_back(finding);
  Segment = next;
  StretchBefore = Result.Plain.empty() ? StretchBefore : Result.Plain.back();
  ScannedNoise = 0;
  ScannedUpTo = 0;
  DecipherRest(state, Segment, Plain, Snapshots);
  return next;
}

std::size_t BytesubRepairer::PassSector(std::size_t sector) {
  std::size_t end = sector;
  while (end < Bytes.size() && Bytes[end] == 0) {
    ++end;
  }
  const std::size_t first = sector - Segment;
  Finding lost;
  lost.Kind = FindingKind::SectorsLost;
  lost.Damaged = Damaged(sector, end);
  lost.Plain = {Result.Plain.size() + first, Result.Plain.size() + first};
  Result.Findings.push_back(lost);
  Result.Lost += end - sector;
  Result.Plain.insert(Result.Plain.end(), Plain.begin(),
                      Plain.begin() + static_cast<std::ptrdiff_t>(first));
  // The tables went on under the zeros, each read as a byte: they fall
  // back in step as the text goes on, most of them within a few thousand
  // bytes.
  const CipherState state = ReplayTo(Snapshots, Segment, end - Segment);
  Segment = end;
  StretchBefore = Result.Plain.empty() ? StretchBefore : Result.Plain.back();
  ScannedNoise = 0;
  ScannedUpTo = 0;
  DecipherRest(state, Segment, Plain, Snapshots);
  // Which of them are back in step the model cannot tell for certain: a
  // table entry still out of step spoils only the rare bytes it stands
  // for. The rest is kept, and counted uncertain.
  const std::size_t uncertain = Plain.size();
  if (uncertain > 0) {
    Finding kept;
    kept.Kind = FindingKind::StretchUncertain;
    kept.Damaged = Damaged(Segment, Segment + uncertain);
    kept.Plain = {Result.Plain.size(), Result.Plain.size() + uncertain};
    Result.Findings.push_back(kept);
    Result.Uncertain += uncertain;
  }
  return uncertain;
}

bool BytesubRepairer::LooksLikeText() const {
  for (std::size_t window = 0; window < TextWindows; ++window) {
    const std::size_t from = window * TextWindow;
    if (from >= Plain.size() && window > 0) {
      break;
    }
    const std::span<const std::uint8_t> bytes =
        std::span(Plain).subspan(std::min(from, Plain.size()),
                                 std::min(TextWindow, Plain.size() - std::min(from, Plain.size())));
    if (keysearch::ScorePlainBytes(bytes) >= LeastTextScore) {
      return true;
    }
  }
  return false;
}

bool BytesubRepairer::ShowsEvidence(const Trial& trial) const {
  const CipherState state = ReplayTo(Snapshots, Segment, trial.At);
  const std::size_t cipherAt = Segment + trial.At;
  const std::size_t end = std::min(Bytes.size(), cipherAt + EvidenceLength);
  const std::uint8_t before = Before(Plain, trial.At);
  double asIs = 0;
  CountNoiseAhead(state, cipherAt, end - cipherAt, end, asIs, before);
  double tried = 0;
  if (trial.Kind == Guess::Extra) {
    CountNoiseAhead(state, cipherAt + 1, end - cipherAt - 1, end, tried, before);
  } else {
    CipherState moved = state;
    bytesub::DecodeByte(moved.Tables, moved.Keys, moved.Tables.SubstTable[trial.Plain]);
    const std::size_t from = trial.Kind == Guess::Changed ? cipherAt + 1 : cipherAt;
    CountNoiseAhead(moved, from, end - from, end, tried, trial.Plain);
    tried += Weigh(before, trial.Plain);
  }
  return tried - asIs >= EvidenceMargin;
}

void BytesubRepairer::RepairStretches() {
  std::size_t from = 0;
  std::size_t lastRepair = Bytes.size() + 1;
  for (;;) {
    const std::optional<std::size_t> trigger = FindTrigger(Plain, from);
    if (!trigger) {
      return;
    }
    const bool outOfStep = IsOutOfStep(Plain, *trigger);
    if (!outOfStep && CountNoiseRuns(Plain, *trigger) < TriggerCount) {
      // One run of odd bytes, as a character outside ASCII gives, and
      // text again behind it.
      from = *trigger + TriggerWindow;
      continue;
    }
    const std::optional<std::size_t> sector =
        FindSector(Segment + (*trigger > ChainGap ? *trigger - ChainGap : 0),
                   Segment + *trigger + TriggerWindow);
    if (sector) {
      from = PassSector(*sector);
      continue;
    }
    // Plainly the text's own odd bytes: not worth a search.
    if (!outOfStep && IsQuietAfter(*trigger)) {
      from = *trigger + TriggerWindow;
      continue;
    }
    std::optional<Trial> trial = FindRepair(Segment, Snapshots, Plain, *trigger);
    if (trial && !ShowsEvidence(*trial)) {
      trial.reset();
    }
    if (!trial && !outOfStep && IsTextsOwn(*trigger, LeastOwnShare, 2 * TriggerCount, false)) {
      from = *trigger + TriggerWindow;
      continue;
    }
    // A repair that makes no headway is none.
    const bool stuck = trial && trial->At == 0 && Segment == lastRepair;
    if (!trial || stuck) {
      GiveUpRest(sector, *trigger);
      return;
    }
    lastRepair = ApplyRepair(*trial);
    from = 0;
  }
}

RescueResult BytesubRepairer::Run() {
  Result.Findings = Transfer.Findings;
  Result.EndMissing = Transfer.CutAtEndOfText;
  DecipherRest(Start, 0, Plain, Snapshots);
  if (LooksLikeText()) {
    LearnStart();
    const std::size_t known = std::min(Plain.size(), FirstLearnt);
    OwnNoiseShare = static_cast<double>(CountNoise(0, known)) /
                    static_cast<double>(std::max<std::size_t>(known, 1));
    JudgeTextShare();
  } else {
    TextShare = 1;
  }
  if (TextShare > TextNoiseShare) {
    Finding finding;
    finding.Kind = FindingKind::NotText;
    Result.Findings.push_back(finding);
    Result.Unjudged = true;
    Result.Plain = std::move(Plain);
    return std::move(Result);
  }
  RepairStretches();
  Result.Plain.insert(Result.Plain.end(), Plain.begin(), Plain.end());
  JudgeEnd();
  return std::move(Result);
}

void BytesubRepairer::JudgeEnd() {
  // A text-mode copy stops at the first 0x1A; a file without one may end
  // so by chance, but a text rarely stops inside a line.
  if (Transfer.HoldsEndOfText || Result.EndMissing || Result.Plain.empty() || Result.Lost > 0) {
    return;
  }
  const std::uint8_t last = Result.Plain.back();
  if (last == '\n' || last == '\r' || last == 0x1A) {
    return;
  }
  Finding finding;
  finding.Kind = FindingKind::CutInsideText;
  finding.Damaged = {Transfer.MapToDamaged(Bytes.size() - 1) + 1, 0};
  finding.Damaged.End = finding.Damaged.First;
  Result.Findings.push_back(finding);
  Result.EndMissing = true;
}

} // namespace

RescueResult RepairBytesub(const TransferRepair& transfer, std::uint32_t key) {
  BytesubRepairer repairer(transfer, key);
  return repairer.Run();
}

} // namespace repair
