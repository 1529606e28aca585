#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "lib/bytesub/bytesub.h"
#include "lib/keys/keys.h"
#include "lib/keysearch/keysearch.h"
#include "page_cache.h"
#include "repair.h"

namespace repair {

namespace {

// How damage shows in bytesub text. A lost or an extra cipher byte puts the
// key stream out of step: noise from there on. A changed cipher byte leaves
// the decoder's table a small permutation away from the encoder's: later
// bytes come out as consistent letter swaps, dense at first, until the
// draws bring the tables back in step, after some hundreds or thousands of
// bytes. An unreadable sector is hundreds of changed bytes at once. Either
// way the text stops fitting the file's own model of its byte pairs, and
// that is what is looked for: a window whose bytes fit worse than the text
// elsewhere does.

constexpr int Unit = keysearch::TextModel::WeightUnit;
// Plain bytes are text where a stretch of this many at the start scores so
// many bits a byte above noise in findkey's model (noise: -0.73; prose,
// DOS text, code pages 437 and 850: 1.5 and more).
constexpr std::size_t TextWindow = 1024;
constexpr std::size_t TextWindows = 4;
constexpr double LeastTextScore = 0.4;
// So do the first LeastTextStart bytes, or twice or four times as many
// (on 64 bytes of noise, two million tries reached 0.09 at most).
constexpr std::size_t LeastTextStart = 64;
// The model learns the stretches of this many plain bytes that read as
// text and hold fewer than two control bytes.
constexpr std::size_t LearnWindow = 256;
// Where the judge learnt less than one in LeastJudged of the file's windows
// (damage near the start turned the rest to noise), it learns the text
// again once a repair puts it right.
constexpr std::size_t LeastJudged = 4;
// The model first learns the file's first FirstLearnt plain bytes, then
// each time the text judged doubles.
constexpr std::size_t FirstLearnt = 1024;
// A text shorter than LeastJudgedText is judged mostly by what its own
// bytes taught the models, damage and all: the letter swaps a changed byte
// leaves are learnt as the text's own, and no run of it is known whole.
// (Without this, of flipped bits in texts of 431, 700 and 1,100 bytes, 76 of
// 88, 18 of 40 and 7 of 40 were called whole while wrong; in 1,600 and
// 2,200 bytes none of 40.)
constexpr std::size_t LeastJudgedText = 2 * FirstLearnt;
// A byte's oddness: how many bits less likely the model finds it after the
// byte before than noise would make it. Damage shows as a window of
// OddWindow bytes whose oddness adds up to the trigger: LeastTrigger bits,
// or TriggerFactor times what the file's own windows reach (their
// TriggerQuantile); text seen so far reaches 5 to 30 bits in a window,
// letter swaps behind a changed byte 40 to 200, noise thousands.
constexpr std::size_t OddWindow = 256;
constexpr std::int64_t LeastTrigger = 40 * std::int64_t{Unit};
constexpr std::int64_t TriggerFactor = 3;
constexpr double TriggerQuantile = 0.97;
constexpr std::int64_t DetectorFactor = 2;
// A byte this odd starts a stretch that does not fit.
constexpr int OddByte = 4 * Unit;
constexpr int OddLevel = 2 * Unit;
// A window of noise: half its bytes as odd as one that starts a stretch
// (noise reaches 1,500 bits and more, text new to the model up to about
// 90, letter swaps up to about 260).
constexpr std::int64_t NoiseLevel = static_cast<std::int64_t>(OddWindow) * OddByte / 2;
// Damage left unrepaired may lie so many bytes before the first odd byte,
// or before the first byte a trial changes.
constexpr std::size_t LeadIn = OddWindow / 4;
// The damage lies at most so many bytes before where its window tipped the
// trigger: the first wrong byte is the damaged one itself.
constexpr std::size_t SearchBack = 8 * OddWindow;
// Each trial is first judged on the plain bytes that so many cipher bytes
// from its place give; the best ones, no more than FinalistsAtPlace at one
// place, then on up to EvidenceLength bytes.
constexpr std::size_t ShortJudge = 128;
constexpr std::int64_t AbandonMargin = std::int64_t{2} * 48 * Unit;
constexpr std::size_t Finalists = 256;
constexpr std::size_t FinalistsAtPlace = 2;
// A repair is made only where the text behind it fits the model better
// than the bytes as they stand by EvidenceMargin bits, and better than any
// repair at another place by RivalMargin: no byte is changed without such
// evidence. (Wrong repairs of undamaged text were seen to gain up to 53
// bits, in runs of blanks turned into runs of another byte; true ones gain
// 300 and more.) A plain byte is a guess when another fits within
// ByteMargin bits.
constexpr std::size_t EvidenceLength = 8192;
constexpr std::int64_t EvidenceMargin = std::int64_t{2} * 200 * Unit;
constexpr std::int64_t RivalMargin = std::int64_t{2} * 40 * Unit;
// Rivals of the same kind as the best repair, within RivalMargin of it,
// looked at for whether they leave the tables as it does.
constexpr std::size_t MostNearRivals = 8;
constexpr std::int64_t ByteMargin = std::int64_t{2} * 4 * Unit;
// A changed byte found behind damage it did not cause may only bring the
// tables nearer in step, leaving bytes before and behind it wrong: where a
// change at an earlier place gives text that fits so many bits better, up
// to as far behind it as trials look back, it is no repair, and the bytes
// either would change are reported uncertain.
constexpr std::int64_t BetterBeforeMargin = std::int64_t{2} * 40 * Unit;
// A stretch only the detector finds odd, where the judge finds no window
// odd enough to go on a stretch (half its trigger), is mostly text new to
// the text before it, where a file changes its ways (release notes behind
// licences), at times a changed byte whose mild swaps the judge learnt with
// the file. It is searched, until so many searches of such stretches have
// found no repair (MostFruitless, and one more for each FruitlessSpacing
// bytes of the file); from then on it is reported uncertain, as a stretch
// with no repair, so that a file that keeps changing its ways costs no more
// searches than that.
constexpr std::size_t MostFruitless = 8;
constexpr std::size_t FruitlessSpacing = std::size_t{128} * 1024;
// A changed byte must gain so many bits in the pairs of the bytes it
// changes outside runs of one byte (rules, indents), where text tells.
constexpr std::int64_t RunFreeEvidence = std::int64_t{2} * 64 * Unit;
// Near the damage found, a shorter run of 0x00 than LeastSectorRun already
// marks an unreadable sector.
constexpr std::size_t LeastSectorRunNearDamage = 16;
// The segment keeps its substitution table every SnapshotEvery bytes: the
// rest of a state follows from it and the segment's start, and the trials
// near one place replay no more than this. A table is 256 bytes: the
// tables of a segment are a 64th of it.
constexpr std::size_t SnapshotEvery = std::size_t{16} * 1024;
// The bytes are read a page at a time, and so many pages kept: the trials
// near one place look at a few KiB, the models learn the text in order, a
// pass over the whole each. A plain page is deciphered from the table kept
// at its start; a repair of a file held in memory keeps HeldPlainRoom bytes
// of them (rescue holds the undone and the plain file, and keeps within
// twice the file and 64 MiB), one a window at a time WindowPlainRoom.
constexpr std::size_t PlainPage = SnapshotEvery;
constexpr std::size_t HeldPlainRoom = std::size_t{8} << 20;
constexpr std::size_t WindowPlainRoom = std::size_t{1} << 20;
constexpr std::size_t WrittenPage = std::size_t{64} * 1024;
constexpr std::size_t WrittenPages = 8;
constexpr std::size_t CipherPage = std::size_t{64} * 1024;
constexpr std::size_t CipherPages = 16;
// A changed byte whose letter swaps are too few or too mild to tip any
// window still leaves its own plain byte, a random one, and the swapped
// ones odd among their neighbours, if only a little (a byte the file never
// holds is about as likely as noise). Bytes odd at all, the MildPlaces
// oddest of a stretch and one more for each MildSpacing bytes, are tried
// as changed bytes. Where one fits better than the bytes as they
// stand by MildDoubt bits, the bytes it changes are reported uncertain;
// by MildEvidence bits, and RivalMargin more than at any other place, it
// is the repair. (In undamaged files the best such trial was seen to gain
// up to 38 bits, and wrong ones in damaged files up to 60; true ones 139
// and more.)
constexpr std::size_t MildPlaces = 256;
constexpr std::size_t MildSpacing = 4096;
constexpr std::int64_t MildOddness = 1;
constexpr std::int64_t MildDoubt = std::int64_t{2} * 30 * Unit;
constexpr std::int64_t MildEvidence = std::int64_t{2} * 64 * Unit;
// The more places are tried, the more a wrong one gains by chance (up to
// 38 bits over some 300 places in each of 60 texts, 94 over 4,162 places
// of one 1 MB text): both margins grow by MildDoubtStep bits each time the
// places tried double past MildFewPlaces.
constexpr std::size_t MildFewPlaces = 320;
constexpr std::int64_t MildDoubtStep = std::int64_t{2} * 8 * Unit;
// A trial whose tables are still out of step with the bytes as they stand
// at the end of the file had too little text behind it to be judged: where
// it fits better by TailDoubt bits, the bytes from its place to the end are
// in doubt. (True ones in files of a few hundred bytes gained 12 to 16
// bits; chance ones near the end of undamaged texts 5 to 41, so some
// undamaged ends are doubted too.)
constexpr std::int64_t TailDoubt = std::int64_t{2} * 12 * Unit;

struct CipherState {
  bytesub::SubstCipher Tables;
  keys::KeyStream Keys;
};

// The plain bytes written so far: the output's Kept bytes, then those of
// the segment being judged.
class PlainText {
public:
  PlainText(const PageCache& written, const PageCache& segment, const std::size_t& kept)
      : Written(written), Segment(segment), Kept(kept) {}
  std::size_t size() const { return Kept + Segment.size(); }
  bool empty() const { return size() == 0; }
  std::uint8_t operator[](std::size_t at) const {
    return at < Kept ? Written[at] : Segment[at - Kept];
  }
  std::uint8_t back() const { return (*this)[size() - 1]; }
  void Copy(std::size_t from, std::size_t count, std::uint8_t* out) const {
    if (from < Kept) {
      const std::size_t step = std::min(count, Kept - from);
      Written.Copy(from, step, out);
      from += step;
      count -= step;
      out += step;
    }
    if (count > 0) {
      Segment.Copy(from - Kept, count, out);
    }
  }

private:
  const PageCache& Written;
  const PageCache& Segment;
  const std::size_t& Kept;
};

// Plain bytes as a model learns them: the first `size` of the text, the
// stretches in doubt read as 0x00, without a copy of the whole text.
class LearntText {
public:
  LearntText(const PlainText& text, std::size_t size, std::span<const ByteRange> blanked)
      : Text(text), Size(std::min(size, text.size())) {
    std::vector<ByteRange> sorted;
    for (const ByteRange& range : blanked) {
      const std::uint64_t end = std::min<std::uint64_t>(range.End, Size);
      if (range.First < end) {
        sorted.push_back({range.First, end});
      }
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.First < b.First; });
    for (const ByteRange& range : sorted) {
      if (!Blanked.empty() && range.First <= Blanked.back().End) {
        Blanked.back().End = std::max(Blanked.back().End, range.End);
      } else {
        Blanked.push_back(range);
      }
    }
  }
  std::size_t size() const { return Size; }
  // Bytes from..from+count-1, into `out`.
  void Copy(std::size_t from, std::size_t count, std::uint8_t* out) const {
    Text.Copy(from, count, out);
    auto range = std::upper_bound(Blanked.begin(), Blanked.end(), from,
                                  [](std::uint64_t at, const ByteRange& r) { return at < r.End; });
    for (; range != Blanked.end() && range->First < from + count; ++range) {
      const std::uint64_t first = std::max<std::uint64_t>(range->First, from);
      const std::uint64_t end = std::min<std::uint64_t>(range->End, from + count);
      std::fill(out + (first - from), out + (end - from), std::uint8_t{0});
    }
  }

private:
  const PlainText& Text;
  std::size_t Size;
  std::vector<ByteRange> Blanked; // in order, apart
};

// A copy of a segment's plain bytes from Base on, read by their offset in
// the segment.
struct SegmentCopy {
  std::size_t Base = 0;
  std::vector<std::uint8_t> Bytes;
  std::uint8_t operator[](std::size_t at) const { return Bytes[at - Base]; }
  std::uint8_t& operator[](std::size_t at) { return Bytes[at - Base]; }
};

enum class Guess { Changed, Lost, Extra, AsIs };

// A model of the text, and the oddness a window of damage reaches in it.
struct Lens {
  keysearch::TextModel Model;
  std::int64_t Trigger = LeastTrigger;
  std::size_t Learnt = 0; // windows of LearnWindow bytes
};

struct Trial {
  Guess Kind = Guess::AsIs;
  std::size_t At = 0; // the cipher byte, from the segment's start
  std::uint8_t Plain = 0;
  std::int64_t Score = 0;
};

// Whether a last byte `last` behind `before` stands alone behind the text's
// last line end.
bool StandsAloneAtEnd(std::uint8_t before, std::uint8_t last) {
  return before == '\n' && last != '\n' && last != '\r' && last != 0x1A;
}

// A place of a segment, and how odd its byte is there.
struct OddPlace {
  std::size_t At = 0;
  std::int64_t Odd = 0;
};

// Keeps the `most` oddest places offered that are odd at all, as a heap with
// the least odd on top, so that a long stretch costs no more memory than the
// places kept.
void OfferOddPlace(std::vector<OddPlace>& places, std::size_t most, OddPlace place) {
  if (place.Odd < MildOddness || (places.size() == most && place.Odd <= places.front().Odd)) {
    return;
  }
  const auto odder = [](const OddPlace& a, const OddPlace& b) { return a.Odd > b.Odd; };
  places.push_back(place);
  std::push_heap(places.begin(), places.end(), odder);
  if (places.size() > most) {
    std::pop_heap(places.begin(), places.end(), odder);
    places.pop_back();
  }
}

// Control bytes are no text's own, but what damage gives.
bool IsControlByte(std::uint8_t b) {
  return (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != 0x0C && b != 0x1A) || b == 0x7F;
}

class BytesubRepairer {
public:
  // The undone bytes, `size` of them, read from `undone`; the plain bytes
  // handed to `written` as they are final.
  BytesubRepairer(const TransferRepair& transfer, const ByteReader& undone, std::size_t size,
                  PlainStore& written, std::size_t plainRoom, std::uint32_t key)
      : Transfer(transfer), Out(written),
        Bytes(CipherPage, CipherPages,
              [&undone](std::size_t first, std::size_t count, std::uint8_t* out) {
                undone.Read(first, count, out);
              }),
        Written(WrittenPage, WrittenPages,
                [&written](std::size_t first, std::size_t count, std::uint8_t* out) {
                  written.Read(first, count, out);
                }),
        Plain(PlainPage, plainRoom / PlainPage,
              [this](std::size_t first, std::size_t count, std::uint8_t* out) {
                DecipherPage(first, count, out);
              }) {
    Bytes.Reset(size);
    Start.Keys.KeySeed = key;
    bytesub::BuildInverseTable(Start.Tables, Start.Keys);
  }

  RescueResult Run();

private:
  // Starts a segment at cipher byte `at`, deciphered from `state` on,
  // keeping a table every SnapshotEvery bytes.
  void DecipherRest(CipherState state, std::size_t at);
  // Deciphers the segment as far as the table at `index` is kept.
  void KeepSnapshotsTo(std::size_t index) const;
  // The substitution table the segment's bytes as they stand leave at its end.
  const std::array<std::uint8_t, 256>& TablesAtEnd() const;
  // The segment's plain bytes first..first+count-1, `first` on a table kept.
  void DecipherPage(std::size_t first, std::size_t count, std::uint8_t* out) const;
  // The segment's first `count` plain bytes are final: they go to the output.
  void KeepPlain(std::size_t count);
  void KeepByte(std::uint8_t b);
  // The state that deciphers plain byte `at` of the segment.
  CipherState ReplayTo(std::size_t at) const;
  std::uint8_t Before(std::size_t at) const { return at > 0 ? Plain[at - 1] : StretchBefore; }
  // Trials are weighed by both models: the judge knows the whole file,
  // damage and all; the detector only the text before, and that clean.
  int WeighPair(std::uint8_t before, std::uint8_t b) const {
    return Judge.Model.Weigh(before, b) + Detector.Model.Weigh(before, b);
  }
  static int Odd(const Lens& lens, std::uint8_t before, std::uint8_t b) {
    return std::max(0, OddLevel - lens.Model.Weigh(before, b));
  }
  // Whether the plain bytes at the start read as text, in findkey's model.
  bool LooksLikeText() const;
  // Learns the text-like windows of `plain` that fit, and sets the trigger
  // from what they reach.
  // Only text before the place judged is learnt, so that damage is judged
  // by what the text before it was, and letter swaps are not learnt.
  void LearnText(const LearntText& plain, Lens& lens) const;
  // Learns the output's plain bytes before `upTo` (of the output), with
  // those of the segment up to there, leaving out the stretches in doubt.
  void LearnUpTo(std::size_t upTo);
  // The first byte, from `from` on, of `plain` (behind `before`) where the
  // oddness of the window ending there reaches `level`.
  // Looks at windows ending before `to` only.
  template <class TextBytes>
  static std::optional<std::size_t>
  FindDip(const Lens& lens, const TextBytes& plain, std::uint8_t before, std::size_t from,
          std::int64_t level, std::size_t to = std::numeric_limits<std::size_t>::max());
  // Where the stretch that does not fit, tipped at `tip`, starts and ends.
  template <class TextBytes>
  static std::size_t FindDipStart(const Lens& lens, const TextBytes& plain, std::uint8_t before,
                                  std::size_t tip);
  template <class TextBytes>
  static std::size_t FindDipEnd(const Lens& lens, const TextBytes& plain, std::uint8_t before,
                                std::size_t tip);
  // The first dip either model sees from `from` on (the detector's before
  // `to`), where it starts, and where the text fits both again.
  struct Dip {
    std::size_t Tip = 0;
    std::size_t Start = 0;
    bool Judged = false; // the judge sees it, not only the detector
  };
  template <class TextBytes>
  std::optional<Dip> FindDamage(const TextBytes& plain, std::uint8_t before, std::size_t from,
                                std::size_t to) const;
  template <class TextBytes>
  std::size_t FindDamageEnd(const TextBytes& plain, std::uint8_t before, const Dip& dip) const;
  // The sum of the model's weights of the plain bytes that `state` gives
  // for cipher bytes from..end-1, behind `before`; `plain` gets them.
  std::int64_t WeighAhead(CipherState state, std::size_t from, std::size_t end, std::uint8_t before,
                          std::vector<std::uint8_t>* plain) const;
  // The best repair of the damage whose window tipped the trigger at
  // `tip`, if the evidence holds one; `guessed`: its plain byte is a guess.
  // Whether the trial whose plain bytes from `at` on are `tried` (the
  // first `count` of them judged) gains little but by changing bytes that
  // stand in runs of their own value: by `margin` bits only inside runs.
  bool RenamesRun(const std::vector<std::uint8_t>& tried, std::size_t at, std::size_t count,
                  std::int64_t margin) const;
  // `earliest`: where damage may lie, if no repair fits by far.
  // `doubt`: plain bytes of the segment (as the repair leaves them) that a
  // rival repair, as likely, would give otherwise.
  // `changedOnly`: only changed bytes are tried (a lost or an extra byte
  // gives noise, which the judge sees).
  std::optional<Trial> FindRepair(std::size_t tip, bool& guessed, std::size_t& earliest,
                                  ByteRange& doubt, bool changedOnly) const;
  // The state after the trial, having deciphered the cipher bytes up to
  // `upTo`.
  CipherState StateAfter(const Trial& trial, std::size_t upTo) const;
  // The segment's plain bytes from..end-1 as the changed byte `change`
  // leaves them.
  std::vector<std::uint8_t> ChangedText(const Trial& change, std::size_t from,
                                        std::size_t end) const;
  std::optional<std::size_t> FindSector(std::size_t from, std::size_t to) const;
  // A changed byte in Plain[from..end-1] that no window shows; `doubt`:
  // the bytes its best trial would change, if that fits better by far;
  // `behind`: where the bytes end that another trial fitting better than
  // the bytes as they stand by MildDoubt would change.
  std::optional<Trial> FindMildChange(std::size_t from, std::size_t end, ByteRange& doubt,
                                      std::size_t& behind, bool& guessed) const;
  // Looks for such a change before `end`, past what was looked at; true
  // if it repaired one (and deciphered on from there).
  bool RepairMildChange(std::size_t end);
  // Notes the oddest places of the segment before `to` as the detector
  // finds them before it learns them. Both models may have learnt the
  // letter swaps of a changed byte, and its own byte, which is one of them,
  // as the file's own text; the detector has not, where it first judges
  // them.
  void NoteFreshOddness(std::size_t to);
  ByteRange Damaged(std::size_t from, std::size_t to) const {
    return {Transfer.MapToDamaged(from), Transfer.MapToDamaged(to - 1) + 1};
  }
  // Whether the judge finds no window of the stretch of `dip` odd enough
  // to go on a stretch (half its trigger).
  bool FitsJudge(const Dip& dip) const;
  // Finds and repairs the damage stretch by stretch.
  void RepairStretches();
  // A changed byte tried: plain byte `value` at `place` of the segment,
  // `state` the state that deciphers it, weighed against `reference` (the
  // segment's plain bytes as they stand, or as a repair gives them) up to
  // `end`, and given up once it falls AbandonMargin behind, as noise does.
  struct ChangeWeight {
    std::int64_t Gain = 0;
    std::size_t Reached = 0;    // `end`, unless given up before
    std::size_t LastDiffer = 0; // the last byte it gives otherwise than Plain
    // Weighed to the end of the file with its tables still out of step
    // with those the bytes as they stand leave.
    bool OutOfStep = false;
  };
  template <class Reference>
  ChangeWeight WeighChange(CipherState state, std::size_t place, std::uint8_t value,
                           const Reference& reference, std::size_t end) const;
  // A change at an earlier place than the changed byte `trial` that fits
  // better still, before it and behind it: the damage may lie there, and
  // `trial` only brings the tables nearer in step. The bytes either would
  // change, from that place; `earlier` (if given): the change that fits
  // best, its Score what it gains on `trial`'s text, `Places` the best
  // change at each other place, `Second` the next value's gain at its own.
  struct Earlier {
    Trial Best;
    std::vector<Trial> Places;
    std::int64_t Second = std::numeric_limits<std::int64_t>::min();
  };
  std::optional<ByteRange> FindBetterBefore(const Trial& trial, Earlier* earlier = nullptr) const;
  // The change found by FindBetterBefore behind the changed byte `late`,
  // or one found behind it in turn, as the repair, where the evidence holds
  // it as it would hold a repair found there: it fits better than the
  // bytes as they stand by `margin` (and by `atLeast`) and than any change
  // at another place by RivalMargin (or leaves the tables as the change
  // does, the bytes they give otherwise then in `doubt`), and renames no
  // run by `margin`.
  std::optional<Trial> FindEarlierRepair(const Trial& late, std::int64_t margin,
                                         std::int64_t atLeast, bool& guessed,
                                         ByteRange& doubt) const;
  // Keeps the plain bytes before the repair and the byte it gives, then
  // deciphers on from behind it.
  void ApplyRepair(const Trial& trial, bool guessed);
  // An unreadable sector at cipher byte `sector`: its plain bytes are lost,
  // those behind it kept; the plain byte of the new segment to go on from.
  std::size_t PassSector(std::size_t sector);
  // Where a stretch in doubt from plain byte `from` of the output starts
  // once joined to one in doubt before it, from `low` on, that ends less
  // than a window before: the bytes between were never judged apart from
  // the odd ones either side.
  std::uint64_t JoinDoubtBefore(std::uint64_t low, std::uint64_t from) const;
  // Reports Plain[from..end-1] as kept as deciphered but uncertain.
  void KeepUncertain(std::size_t from, std::size_t end, std::uint8_t why);
  // The last look at the whole plain text: a stretch that still does not
  // fit, outside those reported already, is reported uncertain.
  void JudgeWhole();
  // Whether the file stops where a text-mode copy would have cut it.
  void JudgeEnd();
  // Whether the last byte stands alone behind the last line end: doubted.
  bool JudgeLastByte();
  // Whether the text's last line end before its last byte is a CR LF: a
  // text whose lines end so does not end on a CR alone, unless cut there.
  bool EndsLinesWithReturns() const;
  // A text too short to be judged: all of it is in doubt.
  void DoubtShortText();
  // The plain bytes in doubt, each once.
  void CountUncertain();
  // The plain bytes from a carriage return the transfer may have added, to
  // the end: doubted.
  void DoubtKeptReturns();

  const TransferRepair& Transfer;
  PlainStore& Out;
  PageCache Bytes;
  // The judge knows the text-like windows of the whole file, the detector
  // only the text before the place judged.
  Lens Judge;
  Lens Detector;
  std::size_t NextLearn = 0;         // the output's plain byte the model is next learnt up to
  std::uint8_t StretchBefore = 0x0A; // the plain byte before the segment
  CipherState Start;
  // Text: the Kept plain bytes of the output (Written, in Out), then those
  // of the segment being judged, Plain: cipher byte Segment on, deciphered
  // from SegmentStart, with a table every SnapshotEvery bytes.
  RescueResult Result;
  std::size_t Kept = 0;
  std::size_t Segment = 0;
  PageCache Written;
  PageCache Plain;
  PlainText Text{Written, Plain, Kept};
  CipherState SegmentStart;
  // Each found once the segment is deciphered so far.
  mutable std::vector<std::array<std::uint8_t, 256>> Snapshots;
  mutable std::optional<std::array<std::uint8_t, 256>> EndTables;
  // Plain bytes of the output reported uncertain, in order.
  std::vector<ByteRange> Doubted;
  // Those the judge found odd: no model learns them.
  std::vector<ByteRange> Unlearnt;
  // The segment's plain bytes before this were looked at for mild changes.
  std::size_t MildFrom = 0;
  // The segment's places the detector found oddest before it learnt them
  // (a heap, the least odd first), and where it is to look on from.
  std::vector<OddPlace> FreshOdd;
  std::size_t FreshFrom = 0;
};

void BytesubRepairer::DecipherRest(CipherState state, std::size_t at) {
  SegmentStart = state;
  Snapshots.clear();
  Snapshots.push_back(state.Tables.SubstTable);
  EndTables.reset();
  Plain.Reset(Bytes.size() - at);
}

void BytesubRepairer::KeepSnapshotsTo(std::size_t index) const {
  // A table at or before the segment's end stands behind a whole page, and
  // deciphering that page keeps it.
  std::array<std::uint8_t, SnapshotEvery> piece{};
  while (Snapshots.size() <= index) {
    DecipherPage((Snapshots.size() - 1) * SnapshotEvery, SnapshotEvery, piece.data());
  }
}

const std::array<std::uint8_t, 256>& BytesubRepairer::TablesAtEnd() const {
  if (!EndTables) {
    EndTables = ReplayTo(Plain.size()).Tables.SubstTable;
  }
  return *EndTables;
}

void BytesubRepairer::DecipherPage(std::size_t first, std::size_t count, std::uint8_t* out) const {
  CipherState state = ReplayTo(first);
  Bytes.Copy(Segment + first, count, out);
  bytesub::DecodeBytes(state.Tables, state.Keys, out, count);
  // The next table, found on the way.
  if (count == SnapshotEvery && Snapshots.size() == first / SnapshotEvery + 1) {
    Snapshots.push_back(state.Tables.SubstTable);
  }
}

void BytesubRepairer::KeepPlain(std::size_t count) {
  std::vector<std::uint8_t> piece(std::min(count, PlainPage));
  for (std::size_t done = 0; done < count; done += piece.size()) {
    const std::size_t step = std::min(piece.size(), count - done);
    Plain.Copy(done, step, piece.data());
    Out.Append(std::span(piece).first(step));
  }
  Kept += count;
  Written.Grow(Kept);
}

void BytesubRepairer::KeepByte(std::uint8_t b) {
  Out.Append(std::span(&b, 1));
  ++Kept;
  Written.Grow(Kept);
}

CipherState BytesubRepairer::ReplayTo(std::size_t at) const {
  const std::size_t base = at - at % SnapshotEvery;
  if (at / SnapshotEvery >= Snapshots.size()) {
    KeepSnapshotsTo(at / SnapshotEvery);
  }
  CipherState state;
  state.Tables.SubstTable = Snapshots[at / SnapshotEvery];
  for (unsigned value = 0; value < 256; ++value) {
    state.Tables.InverseTable[state.Tables.SubstTable[value]] = static_cast<std::uint8_t>(value);
  }
  // One draw a byte deciphered.
  state.Keys = SegmentStart.Keys;
  state.Keys.Skip(base);
  constexpr std::size_t Piece = 512;
  std::array<std::uint8_t, Piece> skipped{};
  for (std::size_t done = base; done < at; done += Piece) {
    const std::size_t step = std::min(Piece, at - done);
    Bytes.Copy(Segment + done, step, skipped.data());
    bytesub::DecodeBytes(state.Tables, state.Keys, skipped.data(), step);
  }
  return state;
}

bool BytesubRepairer::LooksLikeText() const {
  // A lost or an extra byte in the first window turns the rest to noise:
  // the bytes before it, from the start, read as text all the same.
  std::vector<std::uint8_t> start;
  start.reserve(TextWindow);
  for (std::size_t length = LeastTextStart; length < TextWindow && length <= Plain.size();
       length *= 2) {
    while (start.size() < length) {
      start.push_back(Plain[start.size()]);
    }
    if (keysearch::ScorePlainBytes(start) >= LeastTextScore) {
      return true;
    }
  }
  for (std::size_t window = 0; window < TextWindows; ++window) {
    const std::size_t from = window * TextWindow;
    if (from >= Plain.size() && window > 0) {
      break;
    }
    std::array<std::uint8_t, TextWindow> bytes{};
    const std::size_t first = std::min<std::size_t>(from, Plain.size());
    const std::size_t count = std::min<std::size_t>(TextWindow, Plain.size() - first);
    Plain.Copy(first, count, bytes.data());
    if (keysearch::ScorePlainBytes(std::span(bytes).first(count)) >= LeastTextScore) {
      return true;
    }
  }
  return false;
}

void BytesubRepairer::LearnUpTo(std::size_t upTo) {
  // The output's plain bytes and the segment's follow each other in
  // Text; the stretches found odd read as blanks: nothing learnt
  // from them.
  const LearntText known(Text, upTo, Unlearnt);
  LearnText(known, Detector);
  // What the text before shows is less than the whole file: new words and
  // lines come up that it does not know, and are no damage.
  Detector.Trigger *= DetectorFactor;
  NextLearn = 2 * std::max(upTo, FirstLearnt);
}

void BytesubRepairer::LearnText(const LearntText& plain, Lens& lens) const {
  // Twice: the windows that the first model finds odd (damage, mostly)
  // are left out of the second, so that letter swaps are not learnt.
  // A window's bytes, behind the byte before it (a line's end at the start).
  std::array<std::uint8_t, LearnWindow + 1> buffer{};
  const auto windowAt = [&](std::size_t from) {
    const std::size_t count = std::min(LearnWindow, plain.size() - from);
    buffer[0] = 0x0A;
    if (from > 0) {
      plain.Copy(from - 1, 1, buffer.data());
    }
    plain.Copy(from, count, buffer.data() + 1);
    return std::span<const std::uint8_t>(buffer).subspan(1, count);
  };
  // Each pass reads the text again: the first model learns the windows as
  // they are found to read as text. A window's oddness in the first model,
  // or NotText: 4 bytes for each 256 of the text.
  constexpr std::int32_t NotText = std::numeric_limits<std::int32_t>::min();
  std::vector<std::int32_t> first((plain.size() + LearnWindow - 1) / LearnWindow, NotText);
  std::size_t texts = 0;
  lens.Model = keysearch::TextModel();
  for (std::size_t from = 0; from < plain.size(); from += LearnWindow) {
    const std::span<const std::uint8_t> window = windowAt(from);
    if (std::count_if(window.begin(), window.end(), IsControlByte) < 2 &&
        keysearch::ScorePlainBytes(window) >= LeastTextScore) {
      first[from / LearnWindow] = 0;
      ++texts;
      lens.Model.Learn(window);
    }
  }
  lens.Model.Settle();
  const auto oddness = [&](std::size_t from) {
    const std::size_t end = std::min(plain.size(), from + LearnWindow);
    const std::span<const std::uint8_t> window = windowAt(from);
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < window.size(); ++i) {
      sum += Odd(lens, buffer[i], window[i]);
    }
    // Per OddWindow bytes, for a short last window too.
    return sum * static_cast<std::int64_t>(OddWindow) /
           static_cast<std::int64_t>(std::max<std::size_t>(end - from, 1));
  };
  std::vector<std::int32_t> reached;
  reached.reserve(texts);
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i] != NotText) {
      first[i] = static_cast<std::int32_t>(oddness(i * LearnWindow));
      reached.push_back(first[i]);
    }
  }
  const auto setTrigger = [&] {
    if (reached.empty()) {
      lens.Trigger = LeastTrigger;
      return;
    }
    const auto at =
        static_cast<std::size_t>(TriggerQuantile * static_cast<double>(reached.size() - 1));
    std::nth_element(reached.begin(), reached.begin() + static_cast<std::ptrdiff_t>(at),
                     reached.end());
    lens.Trigger = std::max(LeastTrigger, TriggerFactor * std::int64_t{reached[at]});
  };
  setTrigger();
  // The second model: the windows the first found less odd than its trigger.
  lens.Model = keysearch::TextModel();
  lens.Learnt = 0;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i] != NotText && first[i] < lens.Trigger) {
      lens.Model.Learn(windowAt(i * LearnWindow));
      ++lens.Learnt;
    }
  }
  lens.Model.Settle();
  reached.clear();
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i] != NotText) {
      const std::int64_t odd = oddness(i * LearnWindow);
      if (odd < lens.Trigger) {
        reached.push_back(static_cast<std::int32_t>(odd));
      }
    }
  }
  setTrigger();
}

template <class TextBytes>
std::optional<std::size_t> BytesubRepairer::FindDip(const Lens& lens, const TextBytes& plain,
                                                    std::uint8_t before, std::size_t from,
                                                    std::int64_t level, std::size_t to) {
  std::int64_t sum = 0;
  for (std::size_t at = from; at < std::min(plain.size(), to); ++at) {
    sum += Odd(lens, at > 0 ? plain[at - 1] : before, plain[at]);
    if (at >= from + OddWindow) {
      const std::size_t out = at - OddWindow;
      sum -= Odd(lens, out > 0 ? plain[out - 1] : before, plain[out]);
    }
    if (sum >= level) {
      return at;
    }
  }
  return std::nullopt;
}

template <class TextBytes>
std::size_t BytesubRepairer::FindDipStart(const Lens& lens, const TextBytes& plain,
                                          std::uint8_t before, std::size_t tip) {
  std::size_t start = tip + 1 > OddWindow ? tip + 1 - OddWindow : 0;
  while (start < tip && Odd(lens, start > 0 ? plain[start - 1] : before, plain[start]) < OddByte) {
    ++start;
  }
  return start;
}

template <class TextBytes>
std::size_t BytesubRepairer::FindDipEnd(const Lens& lens, const TextBytes& plain,
                                        std::uint8_t before, std::size_t tip) {
  // The stretch goes on while its windows reach half the trigger; it ends
  // with the last odd byte of the last such window.
  std::int64_t sum = 0;
  const std::size_t first = tip + 1 > OddWindow ? tip + 1 - OddWindow : 0;
  std::size_t lastOdd = tip;
  std::size_t lastHigh = tip;
  for (std::size_t at = first; at < plain.size(); ++at) {
    const int odd = Odd(lens, at > 0 ? plain[at - 1] : before, plain[at]);
    sum += odd;
    if (at >= first + OddWindow) {
      const std::size_t out = at - OddWindow;
      sum -= Odd(lens, out > 0 ? plain[out - 1] : before, plain[out]);
    }
    if (at < tip) {
      continue;
    }
    if (sum >= lens.Trigger / 2) {
      lastHigh = at;
    }
    if (odd >= OddByte / 2) {
      lastOdd = at;
    }
    if (at > lastHigh + OddWindow) {
      return lastOdd + 1;
    }
  }
  return plain.size();
}

template <class TextBytes>
std::optional<BytesubRepairer::Dip>
BytesubRepairer::FindDamage(const TextBytes& plain, std::uint8_t before, std::size_t from,
                            std::size_t to) const {
  const std::optional<std::size_t> detected =
      FindDip(Detector, plain, before, from, Detector.Trigger, to);
  // The judge looks a window past `to` behind the detector's tip, to tell
  // whether it sees that stretch too.
  const std::optional<std::size_t> judged =
      FindDip(Judge, plain, before, from, Judge.Trigger,
              detected ? std::max(to, *detected + OddWindow) : to);
  if (!judged && !detected) {
    return std::nullopt;
  }
  const bool first = judged && (!detected || *judged <= *detected);
  const Lens& lens = first ? Judge : Detector;
  const std::size_t tip = first ? *judged : *detected;
  // The judge sees this stretch only if its window tips within a window of
  // the detector's: one that tips far behind it sees other damage there.
  const bool seen = judged && *judged < tip + OddWindow;
  return Dip{tip, std::max(from, FindDipStart(lens, plain, before, tip)), seen};
}

template <class TextBytes>
std::size_t BytesubRepairer::FindDamageEnd(const TextBytes& plain, std::uint8_t before,
                                           const Dip& dip) const {
  // Text new to the detector goes on being new for long where the file
  // changes its ways; the judge, who knows the whole file, tells how long
  // damage lasts, and the detector adds at most a window to it.
  const std::size_t detected = FindDipEnd(Detector, plain, before, dip.Tip);
  if (!dip.Judged) {
    return std::min(detected, dip.Tip + OddWindow);
  }
  const std::size_t judged = FindDipEnd(Judge, plain, before, dip.Tip);
  return std::max(judged, std::min(detected, judged + OddWindow));
}

std::int64_t BytesubRepairer::WeighAhead(CipherState state, std::size_t from, std::size_t end,
                                         std::uint8_t before,
                                         std::vector<std::uint8_t>* plain) const {
  constexpr std::size_t Piece = 64;
  std::array<std::uint8_t, Piece> piece{};
  std::int64_t sum = 0;
  end = std::min(end, Bytes.size());
  for (std::size_t at = from; at < end; at += Piece) {
    const std::size_t count = std::min(Piece, end - at);
    Bytes.Copy(at, count, piece.data());
    bytesub::DecodeBytes(state.Tables, state.Keys, piece.data(), count);
    for (std::size_t i = 0; i < count; ++i) {
      sum += WeighPair(before, piece[i]);
      before = piece[i];
    }
    if (plain != nullptr) {
      plain->insert(plain->end(), piece.begin(),
                    piece.begin() + static_cast<std::ptrdiff_t>(count));
    }
  }
  return sum;
}

std::optional<Trial> BytesubRepairer::FindRepair(std::size_t tip, bool& guessed,
                                                 std::size_t& earliest, ByteRange& doubt,
                                                 bool changedOnly) const {
  guessed = false;
  doubt = {0, 0};
  const std::size_t low = tip > SearchBack ? tip - SearchBack : 0;
  // The bytes as they stand, weighed, from `low` as far as trials look.
  const std::size_t high = std::min(Plain.size(), tip + EvidenceLength + ShortJudge);
  std::vector<std::int64_t> asIs(high - low + 1, 0);
  for (std::size_t at = low; at < high; ++at) {
    asIs[at - low + 1] = asIs[at - low] + WeighPair(Before(at), Plain[at]);
  }
  const auto asIsSum = [&](std::size_t from, std::size_t end) {
    return asIs[std::min(end, high) - low] - asIs[std::min(from, high) - low];
  };
  // First, every trial at every place on a short stretch, against the
  // bytes as they stand there; one that falls far behind them (noise, as
  // most do) is given up early.
  const auto gainAhead = [&](CipherState tried, std::size_t at, std::size_t from,
                             std::uint8_t before, std::size_t made, std::int64_t sum) {
    constexpr std::size_t Piece = 16;
    const std::size_t end = std::min(Bytes.size(), Segment + at + ShortJudge);
    for (std::size_t next = from; next < end; next += Piece) {
      const std::size_t count = std::min(Piece, end - next);
      // Byte by byte: a run this short does not pay for drawing ahead.
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytesub::DecodeByte(tried.Tables, tried.Keys, Bytes[next + i]);
        sum += WeighPair(before, b);
        before = b;
      }
      made += count;
      if (sum - asIsSum(at, at + made) < -AbandonMargin) {
        break;
      }
    }
    return sum - asIsSum(at, at + made);
  };
  // The best few, in an order that ties do not leave to chance. No more
  // than FinalistsAtPlace trials of a kind at one place can be finalists:
  // a place keeps its best ones of each kind, and lets the rest go.
  const auto better = [](const Trial& a, const Trial& b) {
    if (a.Score != b.Score) {
      return a.Score > b.Score;
    }
    if (a.At != b.At) {
      return a.At < b.At;
    }
    return a.Kind != b.Kind ? a.Kind < b.Kind : a.Plain < b.Plain;
  };
  struct PlaceBest {
    std::array<Trial, FinalistsAtPlace> Kept{};
    std::size_t Count = 0;
    void Offer(const Trial& trial, const decltype(better)& order) {
      if (Count < Kept.size()) {
        Kept[Count++] = trial;
        return;
      }
      Trial* worst = &Kept[0];
      for (Trial& kept : Kept) {
        if (order(*worst, kept)) {
          worst = &kept;
        }
      }
      if (order(trial, *worst)) {
        *worst = trial;
      }
    }
  };
  std::vector<Trial> trials;
  trials.reserve((tip + 1 - low) * (2 * FinalistsAtPlace + 1));
  CipherState state = ReplayTo(low);
  for (std::size_t at = low; at <= tip && at < Plain.size(); ++at) {
    const std::size_t cipherAt = Segment + at;
    const std::uint8_t before = Before(at);
    PlaceBest changed;
    PlaceBest lost;
    for (unsigned value = 0; value < 256; ++value) {
      const auto p = static_cast<std::uint8_t>(value);
      // The plain byte p, whatever cipher byte stood for it, moves the
      // entries as the encoder moved them.
      CipherState tried = state;
      bytesub::DecodeByte(tried.Tables, tried.Keys, tried.Tables.SubstTable[p]);
      const std::int64_t own = WeighPair(before, p);
      changed.Offer({Guess::Changed, at, p, gainAhead(tried, at, cipherAt + 1, p, 1, own)}, better);
      if (!changedOnly) {
        lost.Offer({Guess::Lost, at, p, gainAhead(tried, at, cipherAt, p, 1, own)}, better);
      }
    }
    for (const PlaceBest* kind : {&changed, &lost}) {
      trials.insert(trials.end(), kind->Kept.begin(),
                    kind->Kept.begin() + static_cast<std::ptrdiff_t>(kind->Count));
    }
    if (!changedOnly) {
      trials.push_back({Guess::Extra, at, 0, gainAhead(state, at, cipherAt + 1, before, 0, 0)});
    }
    std::uint8_t byte = Bytes[cipherAt];
    bytesub::DecodeBytes(state.Tables, state.Keys, &byte, 1);
  }
  std::sort(trials.begin(), trials.end(), better);
  std::vector<Trial> finalists;
  for (const Trial& trial : trials) {
    if (finalists.size() >= Finalists) {
      break;
    }
    const auto same = std::count_if(finalists.begin(), finalists.end(), [&](const Trial& f) {
      return f.At == trial.At && f.Kind == trial.Kind;
    });
    if (static_cast<std::size_t>(same) < FinalistsAtPlace) {
      finalists.push_back(trial);
    }
  }
  trials.clear();
  // Then the finalists on a long stretch, up to where the text each gives
  // stops fitting again (at other damage, most likely) and no further.
  struct Judged {
    Trial Tried;
    std::vector<std::uint8_t> Plain; // from the trial's place
    std::size_t Shift = 0;           // its plain byte i stands for cipher byte i + Shift - 1
  };
  const std::size_t end = std::min(Bytes.size(), Segment + tip + EvidenceLength);
  const auto judge = [&](const Trial& trial) {
    Judged judged{trial, {}, 1};
    CipherState tried = ReplayTo(trial.At);
    const std::size_t cipherAt = Segment + trial.At;
    const std::uint8_t before = Before(trial.At);
    switch (trial.Kind) {
    case Guess::Changed:
    case Guess::Lost:
      bytesub::DecodeByte(tried.Tables, tried.Keys, tried.Tables.SubstTable[trial.Plain]);
      judged.Plain.push_back(trial.Plain);
      judged.Shift = trial.Kind == Guess::Changed ? 1 : 0;
      WeighAhead(tried, cipherAt + judged.Shift, end, trial.Plain, &judged.Plain);
      break;
    case Guess::Extra:
      judged.Shift = 2;
      WeighAhead(tried, cipherAt + 1, end, before, &judged.Plain);
      break;
    case Guess::AsIs:
      judged.Plain.resize(std::max(trial.At, std::min(Plain.size(), end - Segment)) - trial.At);
      Plain.Copy(trial.At, judged.Plain.size(), judged.Plain.data());
      break;
    }
    return judged;
  };
  std::vector<Judged> judged;
  judged.reserve(finalists.size());
  for (const Trial& trial : finalists) {
    judged.push_back(judge(trial));
  }
  // The stretch judged ends where the text of the trial that fits longest
  // turns to noise (at other damage, most likely). Text new to the model
  // and letter swaps may tip the trigger, but they still tell a trial that
  // fits from the noise of one that does not: in a short file the text
  // behind the damage is much of what the model has not learnt.
  // The cipher bytes that a trial's first `count` plain bytes stand for
  // end here (a lost byte put back stands for none).
  const auto cipherEnd = [&](const Judged& j, std::size_t count) {
    return Segment + j.Tried.At + std::max<std::size_t>(count + j.Shift, 1) - 1;
  };
  std::size_t upTo = 0; // cipher byte
  for (const Judged& j : judged) {
    const std::uint8_t before = Before(j.Tried.At);
    const std::optional<std::size_t> dip =
        FindDip(Judge, j.Plain, before, 0, std::max(Judge.Trigger, NoiseLevel));
    const std::size_t stop = dip ? cipherEnd(j, FindDipStart(Judge, j.Plain, before, *dip)) : end;
    upTo = std::max(upTo, std::min(stop, end));
  }
  const auto total = [&](const Judged& j) {
    std::int64_t sum = asIsSum(low, j.Tried.At);
    std::uint8_t before = Before(j.Tried.At);
    for (std::size_t i = 0; i < j.Plain.size() && cipherEnd(j, i + 1) <= upTo; ++i) {
      sum += WeighPair(before, j.Plain[i]);
      before = j.Plain[i];
    }
    return sum;
  };
  const std::int64_t standing = asIsSum(low, upTo - Segment);
  std::optional<Trial> best;
  for (Judged& j : judged) {
    j.Tried.Score = total(j);
    if (!best || j.Tried.Score > best->Score) {
      best = j.Tried;
    }
  }
  if (!best) {
    return std::nullopt;
  }
  // A rival of the same kind at another place may leave the tables as the
  // best one does behind a few bytes (a lost byte put back one place
  // later, an extra byte that repeats its neighbour): it is no rival if
  // so, only those bytes are in doubt. Each is weighed below, against the
  // repair chosen.
  std::int64_t rivalTotal = standing;
  std::vector<const Judged*> near;
  for (const Judged& j : judged) {
    if (j.Tried.At != best->At || j.Tried.Kind != best->Kind) {
      if (j.Tried.Score > best->Score - RivalMargin) {
        // The damage may lie as early as a rival's place.
        earliest = std::min(earliest, j.Tried.At);
        if (j.Tried.Kind == best->Kind && near.size() < MostNearRivals) {
          near.push_back(&j);
          continue;
        }
      }
      rivalTotal = std::max(rivalTotal, j.Tried.Score);
    }
  }
  // The finalists hold at most two bytes at a place, chosen on ShortJudge
  // bytes: where the best falls short of the evidence but fits better by
  // MildDoubt, every byte at its place is weighed on the whole stretch.
  if (best->Kind != Guess::Extra && best->Score - standing >= MildDoubt &&
      best->Score - standing < EvidenceMargin) {
    for (unsigned value = 0; value < 256; ++value) {
      Trial trial = *best;
      trial.Plain = static_cast<std::uint8_t>(value);
      trial.Score = total(judge(trial));
      if (trial.Score > best->Score) {
        best = trial;
      }
    }
  }
  const std::int64_t bestTotal = best->Score;
  if (bestTotal - standing < EvidenceMargin || bestTotal - rivalTotal < RivalMargin) {
    if (bestTotal - standing >= EvidenceMargin) {
      earliest = std::min(earliest, best->At);
    }
    // No repair: the bytes that a changed byte fitting better than the
    // bytes as they stand by MildDoubt would change are in doubt (its swaps
    // go on, sparse, past where the windows show them).
    for (const Judged& j : judged) {
      if (j.Tried.Kind == Guess::Changed && j.Tried.Score - standing >= MildDoubt) {
        const std::size_t count =
            std::min({j.Plain.size(), Plain.size() - j.Tried.At, upTo - Segment - j.Tried.At});
        for (std::size_t i = count; i > 0; --i) {
          if (j.Plain[i - 1] != Plain[j.Tried.At + i - 1]) {
            doubt.End = std::max<std::uint64_t>(doubt.End, j.Tried.At + i);
            break;
          }
        }
      }
    }
    return std::nullopt;
  }
  // The near rivals: the repair holds only if each leaves the tables as the
  // one chosen does by the end of the stretch judged; the bytes where their
  // texts differ are then in doubt.
  const auto weighNear = [&](const Trial& chosen) {
    const Judged mine = judge(chosen);
    const CipherState after = StateAfter(chosen, end);
    for (const Judged* rival : near) {
      if (StateAfter(rival->Tried, end).Tables.SubstTable != after.Tables.SubstTable) {
        earliest = std::min({earliest, chosen.At, rival->Tried.At});
        return false;
      }
      // Plain byte k of the segment, as a trial leaves it.
      const auto byteOf = [&](const Judged& j, std::size_t k) {
        return k < j.Tried.At ? Plain[k] : j.Plain[k - j.Tried.At];
      };
      const std::size_t from = std::min(chosen.At, rival->Tried.At);
      const std::size_t to =
          std::min(chosen.At + mine.Plain.size(), rival->Tried.At + rival->Plain.size());
      for (std::size_t k = from; k < to; ++k) {
        if (byteOf(mine, k) != byteOf(*rival, k)) {
          doubt.First = doubt.End > doubt.First ? std::min<std::uint64_t>(doubt.First, k) : k;
          doubt.End = std::max<std::uint64_t>(doubt.End, k + 1);
        }
      }
    }
    return true;
  };
  if (best->Kind == Guess::Extra) {
    if (!weighNear(*best)) {
      return std::nullopt;
    }
    return best;
  }
  // Every plain byte at the place chosen: a wrong one leaves the tables a
  // little out of step, which the long stretch shows where the bytes it
  // moved come up; one that still fits as well leaves the choice a guess.
  // The right byte leaves the text fitting until the next damage; a wrong
  // one spoils it sooner, where the bytes it moved come up. So the byte
  // whose text fits longest is chosen, and among those that fit as long,
  // the likeliest up to there; one that fits as long and about as well
  // leaves the choice a guess.
  constexpr std::size_t FitStep = 64;
  struct Swept {
    std::size_t Fits = 0; // cipher byte where its text stops fitting, in steps
    unsigned Value = 0;
    // The weight of its plain bytes up to each step it fits for.
    std::vector<std::int64_t> Steps;
  };
  std::vector<Swept> swept;
  swept.reserve(256);
  for (unsigned value = 0; value < 256; ++value) {
    Trial trial = *best;
    trial.Plain = static_cast<std::uint8_t>(value);
    const Judged j = judge(trial);
    const std::uint8_t before = Before(trial.At);
    std::size_t stop = j.Plain.size();
    for (const Lens* lens : {&Judge, &Detector}) {
      if (const std::optional<std::size_t> dip =
              FindDip(*lens, j.Plain, before, 0, lens->Trigger)) {
        stop = std::min(stop, FindDipStart(*lens, j.Plain, before, *dip));
      }
    }
    Swept one{(stop + j.Shift) / FitStep, value, {0}};
    std::int64_t sum = 0;
    std::uint8_t last = before;
    for (std::size_t i = 0; i < j.Plain.size() && one.Steps.size() <= one.Fits; ++i) {
      if (cipherEnd(j, i + 1) > Segment + trial.At + one.Steps.size() * FitStep) {
        one.Steps.push_back(sum);
      }
      sum += WeighPair(last, j.Plain[i]);
      last = j.Plain[i];
    }
    while (one.Steps.size() <= one.Fits) {
      one.Steps.push_back(sum);
    }
    swept.push_back(std::move(one));
  }
  const std::size_t judgedUpTo = upTo;
  std::size_t longest = 0;
  for (const Swept& one : swept) {
    longest = std::max(longest, one.Fits);
  }
  upTo = std::min(end, Segment + best->At + longest * FitStep);
  std::int64_t second = 0;
  bool seconded = false;
  Trial chosen = *best;
  chosen.Score = std::numeric_limits<std::int64_t>::min();
  std::vector<Trial> asLong; // the bytes that fit as long
  for (const Swept& one : swept) {
    if (one.Fits != longest) {
      continue;
    }
    Trial trial = *best;
    trial.Plain = static_cast<std::uint8_t>(one.Value);
    trial.Score = total(judge(trial));
    asLong.push_back(trial);
    if (trial.Score > chosen.Score) {
      if (chosen.Score != std::numeric_limits<std::int64_t>::min()) {
        second = seconded ? std::max(second, chosen.Score) : chosen.Score;
        seconded = true;
      }
      chosen = trial;
    } else {
      second = seconded ? std::max(second, trial.Score) : trial.Score;
      seconded = true;
    }
  }
  guessed = seconded && chosen.Score - second < ByteMargin;
  // A byte whose text stops fitting sooner, but fits better by ByteMargin
  // than the one chosen as far as it fits (SoonerFits steps at least, for
  // evidence), may be the right one: the one chosen may win only behind
  // the next damage, whose swaps a wrong byte can undo.
  constexpr std::size_t SoonerFits = 2;
  const Swept& mine = swept[chosen.Plain];
  std::vector<std::uint8_t> others; // the bytes that may be the right one
  for (const Trial& trial : asLong) {
    if (trial.Plain != chosen.Plain && chosen.Score - trial.Score < ByteMargin) {
      others.push_back(trial.Plain);
    }
  }
  for (const Swept& one : swept) {
    if (one.Value != chosen.Plain && one.Fits >= SoonerFits && one.Fits < longest &&
        one.Steps[one.Fits] > mine.Steps[one.Fits] + ByteMargin) {
      others.push_back(static_cast<std::uint8_t>(one.Value));
      guessed = true;
    }
  }
  if (chosen.Kind == Guess::Changed &&
      RenamesRun(judge(chosen).Plain, chosen.At, judgedUpTo - Segment - chosen.At,
                 EvidenceMargin)) {
    earliest = std::min(earliest, chosen.At);
    return std::nullopt;
  }
  if (!weighNear(chosen)) {
    return std::nullopt;
  }
  // A byte that is a guess leaves the bytes in doubt that another byte
  // there would give otherwise, as far as the tables stay apart.
  if (!others.empty()) {
    const Judged given = judge(chosen);
    const CipherState after = StateAfter(chosen, end);
    for (const std::uint8_t value : others) {
      Trial other = chosen;
      other.Plain = value;
      const Judged j = judge(other);
      for (std::size_t i = 0; i < std::min(j.Plain.size(), given.Plain.size()); ++i) {
        if (j.Plain[i] != given.Plain[i]) {
          const std::size_t k = chosen.At + i;
          doubt.First = doubt.End > doubt.First ? std::min<std::uint64_t>(doubt.First, k) : k;
          doubt.End = std::max<std::uint64_t>(doubt.End, k + 1);
        }
      }
      if (StateAfter(other, end).Tables.SubstTable != after.Tables.SubstTable) {
        doubt.End = std::max<std::uint64_t>(doubt.End, chosen.At + given.Plain.size());
      }
    }
  }
  return chosen;
}

CipherState BytesubRepairer::StateAfter(const Trial& trial, std::size_t upTo) const {
  CipherState state = ReplayTo(trial.At);
  std::size_t from = Segment + trial.At;
  switch (trial.Kind) {
  case Guess::Changed:
  case Guess::Lost:
    bytesub::DecodeByte(state.Tables, state.Keys, state.Tables.SubstTable[trial.Plain]);
    from += trial.Kind == Guess::Changed ? 1 : 0;
    break;
  case Guess::Extra:
    ++from;
    break;
  case Guess::AsIs:
    break;
  }
  constexpr std::size_t Piece = 512;
  std::array<std::uint8_t, Piece> piece{};
  for (std::size_t at = from; at < std::min(upTo, Bytes.size()); at += Piece) {
    const std::size_t step = std::min({Piece, upTo - at, Bytes.size() - at});
    Bytes.Copy(at, step, piece.data());
    bytesub::DecodeBytes(state.Tables, state.Keys, piece.data(), step);
  }
  return state;
}

std::vector<std::uint8_t> BytesubRepairer::ChangedText(const Trial& change, std::size_t from,
                                                       std::size_t end) const {
  CipherState state = ReplayTo(change.At);
  bytesub::DecodeByte(state.Tables, state.Keys, state.Tables.SubstTable[change.Plain]);
  std::vector<std::uint8_t> text;
  text.reserve(end - from);
  for (std::size_t k = from; k < change.At; ++k) {
    text.push_back(Plain[k]);
  }
  text.push_back(change.Plain);
  WeighAhead(state, Segment + change.At + 1, Segment + end, change.Plain, &text);
  return text;
}

bool BytesubRepairer::RenamesRun(const std::vector<std::uint8_t>& tried, std::size_t at,
                                 std::size_t count, std::int64_t margin) const {
  // A run of one plain byte deciphers as a run of any other under a table
  // moved to match: a changed byte at its start renames the run and fits
  // better if the byte is odd in text (a run of 0x00), or if the other
  // bytes come in runs more often (rules of "=====" and "-----" turned
  // into rules of '"', '_' or '=', indenting blanks into "yyyy"). Damage
  // spoils bytes inside words too: a change whose gain comes from runs of
  // one byte is no evidence, nor is one that fits better by `margin` only
  // in the pairs inside runs in both texts (the blanks of a ruled box read
  // as '=', the zeros of a tar header as '%', with bytes not in runs).
  constexpr std::size_t LeastRun = 3;
  const auto runAround = [&](std::size_t place) {
    const std::uint8_t b = Plain[place];
    std::size_t length = 1;
    for (std::size_t i = place; i > 0 && Plain[i - 1] == b && length < LeastRun; --i) {
      ++length;
    }
    for (std::size_t i = place + 1; i < Plain.size() && Plain[i] == b && length < LeastRun; ++i) {
      ++length;
    }
    return length;
  };
  count = std::min({count, tried.size(), Plain.size() - std::min(at, Plain.size())});
  std::vector<bool> counts(count, false); // changed, and in no run
  std::size_t changed = 0;
  std::size_t first = count;
  std::size_t last = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (tried[i] == Plain[at + i]) {
      continue;
    }
    counts[i] = runAround(at + i) < LeastRun;
    first = std::min(first, i);
    last = i;
    ++changed;
  }
  if (changed >= 2) {
    // One run, however short, of one byte.
    bool oneRun = true;
    for (std::size_t i = first; i <= last && oneRun; ++i) {
      oneRun = Plain[at + i] == Plain[at + first];
    }
    if (oneRun) {
      return true;
    }
    // What the change gains in the pairs of the bytes it changes outside
    // runs.
    std::int64_t gain = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (counts[i] || (i > 0 && counts[i - 1])) {
        const std::uint8_t triedBefore = i > 0 ? tried[i - 1] : Before(at);
        const std::uint8_t asIsBefore = i > 0 ? Plain[at + i - 1] : Before(at);
        gain += WeighPair(triedBefore, tried[i]) - WeighPair(asIsBefore, Plain[at + i]);
      }
    }
    if (gain < RunFreeEvidence) {
      return true;
    }
  }
  std::int64_t outside = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t triedBefore = i > 0 ? tried[i - 1] : Before(at);
    const std::uint8_t before = Before(at + i);
    if (i == 0 || triedBefore != tried[i] || before != Plain[at + i]) {
      outside += WeighPair(triedBefore, tried[i]) - WeighPair(before, Plain[at + i]);
    }
  }
  return outside < margin;
}

std::optional<Trial> BytesubRepairer::FindMildChange(std::size_t from, std::size_t end,
                                                     ByteRange& doubt, std::size_t& behind,
                                                     bool& guessed) const {
  guessed = false;
  behind = 0;
  std::vector<Trial> doubters;   // the trials that put bytes in doubt
  std::vector<std::size_t> ends; // where the bytes each changes end
  doubt = {0, 0};
  end = std::min(end, Plain.size());
  // How odd a byte is in both pairs it stands in.
  const auto oddness = [&](std::size_t at) {
    std::int64_t odd = std::max(0, 2 * OddLevel - WeighPair(Before(at), Plain[at]));
    if (at + 1 < Plain.size()) {
      odd += std::max(0, 2 * OddLevel - WeighPair(Plain[at], Plain[at + 1]));
    }
    return odd;
  };
  // The oddest.
  const std::size_t most = MildPlaces + (end - from) / MildSpacing;
  std::vector<OddPlace> places;
  places.reserve(most + 1);
  for (std::size_t at = from; at < end; ++at) {
    OfferOddPlace(places, most, {at, oddness(at)});
  }
  std::int64_t chance = 0;
  for (std::size_t tried = MildFewPlaces; tried < places.size(); tried *= 2) {
    chance += MildDoubtStep;
  }
  // The best trial of each place, and the second best value there.
  struct Best {
    Trial Tried;
    std::int64_t Second = std::numeric_limits<std::int64_t>::min();
  };
  // The places in the file's order, so that the pages they read are read
  // once; `bests` stays in the heap's order, which breaks ties.
  std::vector<std::size_t> order(places.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return places[a].At < places[b].At; });
  std::vector<Best> bests(places.size());
  doubt = {end, 0};
  for (const std::size_t index : order) {
    const OddPlace& place = places[index];
    const CipherState state = ReplayTo(place.At);
    const std::size_t stop = std::min(end, place.At + EvidenceLength);
    Best here;
    here.Tried.Score = std::numeric_limits<std::int64_t>::min();
    for (unsigned value = 0; value < 256; ++value) {
      const auto p = static_cast<std::uint8_t>(value);
      if (p == Plain[place.At]) {
        continue;
      }
      const ChangeWeight weight = WeighChange(state, place.At, p, Plain, stop);
      const std::int64_t gain = weight.Gain;
      const std::size_t lastDiffer = weight.LastDiffer;
      // (A last byte alone behind the last line end is judged at the end.)
      const bool cutShort =
          weight.OutOfStep && gain >= TailDoubt &&
          !(place.At + 1 == Plain.size() && StandsAloneAtEnd(Before(place.At), Plain[place.At]));
      if (gain >= MildDoubt + chance || cutShort) {
        // Whichever trial it is, the bytes it would change may be wrong.
        const std::size_t changedEnd = cutShort ? Plain.size() : lastDiffer + 1;
        doubt.First = std::min<std::uint64_t>(doubt.First, place.At);
        doubt.End = std::max<std::uint64_t>(doubt.End, changedEnd);
        doubters.push_back({Guess::Changed, place.At, p, gain});
        ends.push_back(changedEnd);
      }
      if (gain > here.Tried.Score) {
        here.Second = here.Tried.Score;
        here.Tried = Trial{Guess::Changed, place.At, p, gain};
      } else {
        here.Second = std::max(here.Second, gain);
      }
    }
    bests[index] = here;
  }
  // The places the detector found odd before it learnt them: a trial there
  // that fits better by far puts the bytes it changes in doubt, but is no
  // repair (it is weighed by models that may have learnt the damage).
  for (const OddPlace& fresh : FreshOdd) {
    const std::size_t at = fresh.At;
    if (at < from || at >= end ||
        std::any_of(places.begin(), places.end(), [&](const OddPlace& p) { return p.At == at; })) {
      continue;
    }
    const CipherState state = ReplayTo(at);
    for (unsigned value = 0; value < 256; ++value) {
      const auto p = static_cast<std::uint8_t>(value);
      const ChangeWeight weight =
          p == Plain[at] ? ChangeWeight{}
                         : WeighChange(state, at, p, Plain, std::min(end, at + EvidenceLength));
      if (p != Plain[at] && weight.Gain >= MildDoubt + chance) {
        doubt.First = std::min<std::uint64_t>(doubt.First, at);
        doubt.End = std::max<std::uint64_t>(doubt.End, weight.LastDiffer + 1);
        doubters.push_back({Guess::Changed, at, p, weight.Gain});
        ends.push_back(weight.LastDiffer + 1);
      }
    }
  }
  if (doubt.End <= doubt.First) {
    doubt = {0, 0};
    return std::nullopt;
  }
  const auto top = std::max_element(bests.begin(), bests.end(), [](const Best& a, const Best& b) {
    return a.Tried.Score < b.Tried.Score;
  });
  // A rival as likely at another place is none where it leaves the tables
  // as the best does by the end of the stretch: the bytes where their
  // texts differ are then in doubt.
  std::int64_t rival = std::numeric_limits<std::int64_t>::min();
  std::vector<const Trial*> near;
  const CipherState after = StateAfter(top->Tried, Segment + end);
  for (const Best& other : bests) {
    if (&other != &*top) {
      if (other.Tried.Score > top->Tried.Score - RivalMargin && near.size() < MostNearRivals &&
          StateAfter(other.Tried, Segment + end).Tables.SubstTable == after.Tables.SubstTable) {
        near.push_back(&other.Tried);
        continue;
      }
      rival = std::max(rival, other.Tried.Score);
    }
  }
  const std::optional<Trial> best = top->Tried;
  guessed = best->Score - top->Second < ByteMargin;
  if (best->Score < MildEvidence + chance ||
      (rival != std::numeric_limits<std::int64_t>::min() && best->Score - rival < RivalMargin)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> tried;
  {
    CipherState state = ReplayTo(best->At);
    bytesub::DecodeByte(state.Tables, state.Keys, state.Tables.SubstTable[best->Plain]);
    tried.push_back(best->Plain);
    WeighAhead(state, Segment + best->At + 1, Segment + std::min(end, best->At + EvidenceLength),
               best->Plain, &tried);
  }
  if (RenamesRun(tried, best->At, tried.size(), MildEvidence + chance)) {
    return std::nullopt;
  }
  for (const Trial* other : near) {
    // Its text, from the earlier of the two places.
    const std::size_t first = std::min(other->At, best->At);
    const std::vector<std::uint8_t> text = ChangedText(*other, first, end);
    for (std::size_t k = first; k < std::min(end, first + text.size()); ++k) {
      const std::uint8_t mine = k < best->At                  ? Plain[k]
                                : k - best->At < tried.size() ? tried[k - best->At]
                                                              : Plain[k];
      if (text[k - first] != mine) {
        if (k < best->At) {
          doubt.First = std::min<std::uint64_t>(doubt.First, k);
        } else {
          behind = std::max(behind, k + 1);
        }
      }
    }
  }
  for (std::size_t i = 0; i < doubters.size(); ++i) {
    if (doubters[i].At != best->At || doubters[i].Plain != best->Plain) {
      behind = std::max(behind, ends[i]);
    }
  }
  return best;
}

void BytesubRepairer::NoteFreshOddness(std::size_t to) {
  const auto odd = [&](std::uint8_t before, std::uint8_t b) {
    return std::max(0, OddLevel - Detector.Model.Weigh(before, b));
  };
  to = std::min(to, Plain.size());
  for (std::size_t at = FreshFrom; at < to; ++at) {
    std::int64_t oddness = odd(Before(at), Plain[at]);
    if (at + 1 < Plain.size()) {
      oddness += odd(Plain[at], Plain[at + 1]);
    }
    OfferOddPlace(FreshOdd, MildPlaces, {at, oddness});
  }
  FreshFrom = std::max(FreshFrom, to);
}

bool BytesubRepairer::RepairMildChange(std::size_t end) {
  if (end <= MildFrom) {
    return false;
  }
  ByteRange doubt;
  std::size_t behind = 0;
  bool guessed = false;
  std::optional<Trial> trial = FindMildChange(MildFrom, end, doubt, behind, guessed);
  MildFrom = end;
  if (trial) {
    // A trial at an earlier place that fits better too: the damage may lie
    // there, and is repaired there if the evidence holds it; if not, the
    // bytes up to the repair are in doubt.
    if (const std::optional<ByteRange> better = FindBetterBefore(*trial)) {
      ByteRange near;
      // It must gain at least what the trial found first gains.
      if (const std::optional<Trial> earlier =
              FindEarlierRepair(*trial, MildEvidence, trial->Score, guessed, near)) {
        trial = earlier;
        if (near.End > near.First) {
          doubt.First = std::min(doubt.First, near.First);
          behind = std::max(behind, static_cast<std::size_t>(near.End));
        }
      } else {
        ByteRange range = *better;
        if (doubt.End > doubt.First) {
          range = {std::min(range.First, doubt.First), std::max(range.End, doubt.End)};
        }
        KeepUncertain(static_cast<std::size_t>(range.First), static_cast<std::size_t>(range.End),
                      1);
        return false;
      }
    }
    // A changed byte comes before the swaps it leaves, and need not be odd
    // itself: from LeadIn bytes before.
    if (doubt.First < trial->At) {
      const auto first = static_cast<std::size_t>(doubt.First);
      KeepUncertain(first - std::min(first, LeadIn), trial->At, 1);
    }
    ApplyRepair(*trial, guessed);
    // And those that another trial fitting better by far would change
    // behind it (a weaker proof than a window's, it may be wrong): the
    // bytes there, as the repair leaves them.
    if (behind > trial->At + 1) {
      KeepUncertain(0, behind - trial->At - 1, 1);
    }
    return true;
  }
  if (doubt.End > doubt.First) {
    const auto first = static_cast<std::size_t>(doubt.First);
    KeepUncertain(first - std::min(first, LeadIn), static_cast<std::size_t>(doubt.End), 1);
  }
  return false;
}

std::optional<std::size_t> BytesubRepairer::FindSector(std::size_t from, std::size_t to) const {
  to = std::min(to, Bytes.size());
  if (from >= to) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(to - from);
  Bytes.Copy(from, bytes.size(), bytes.data());
  const std::vector<ByteRange> runs = FindSectorRuns(bytes, LeastSectorRunNearDamage);
  if (runs.empty()) {
    return std::nullopt;
  }
  return from + static_cast<std::size_t>(runs.front().First);
}

template <class Reference>
BytesubRepairer::ChangeWeight
BytesubRepairer::WeighChange(CipherState state, std::size_t place, std::uint8_t value,
                             const Reference& reference, std::size_t end) const {
  bytesub::DecodeByte(state.Tables, state.Keys, state.Tables.SubstTable[value]);
  const std::uint8_t before = Before(place);
  ChangeWeight weight{WeighPair(before, value) - WeighPair(before, reference[place]), place + 1,
                      place};
  std::uint8_t last = value;
  for (; weight.Reached < end; ++weight.Reached) {
    const std::size_t at = weight.Reached;
    const std::uint8_t b = bytesub::DecodeByte(state.Tables, state.Keys, Bytes[Segment + at]);
    weight.Gain += WeighPair(last, b) - WeighPair(reference[at - 1], reference[at]);
    last = b;
    if (b != Plain[at]) {
      weight.LastDiffer = at;
    }
    // Noise, as most trials give, falls behind at once.
    if (weight.Gain < -AbandonMargin) {
      return weight;
    }
  }
  weight.OutOfStep = weight.Reached == Plain.size() && state.Tables.SubstTable != TablesAtEnd();
  return weight;
}

std::optional<ByteRange> BytesubRepairer::FindBetterBefore(const Trial& trial,
                                                           Earlier* earlier) const {
  if (trial.Kind != Guess::Changed || trial.At == 0) {
    return std::nullopt;
  }
  // The last byte a change of byte `place` to `value` gives otherwise than
  // the bytes as they stand, up to EvidenceLength behind it.
  const auto lastChanged = [&](CipherState state, std::size_t place, std::uint8_t value) {
    bytesub::DecodeByte(state.Tables, state.Keys, state.Tables.SubstTable[value]);
    std::size_t last = place;
    const std::size_t stop = std::min(Plain.size(), place + EvidenceLength);
    for (std::size_t at = place + 1; at < stop; ++at) {
      if (bytesub::DecodeByte(state.Tables, state.Keys, Bytes[Segment + at]) != Plain[at]) {
        last = at;
      }
    }
    return last;
  };
  // The text the repair gives behind its place, as far as a repair's
  // trials look back, and the last byte it changes, up to EvidenceLength.
  CipherState repaired = ReplayTo(trial.At);
  bytesub::DecodeByte(repaired.Tables, repaired.Keys, repaired.Tables.SubstTable[trial.Plain]);
  const std::size_t end = std::min(Plain.size(), trial.At + 1 + SearchBack);
  const std::size_t low = trial.At > SearchBack ? trial.At - SearchBack : 0;
  SegmentCopy reference{low, std::vector<std::uint8_t>(end - low)};
  Plain.Copy(low, end - low, reference.Bytes.data());
  reference[trial.At] = trial.Plain;
  std::size_t repairedLast = trial.At;
  for (std::size_t at = trial.At + 1; at < std::min(Plain.size(), trial.At + EvidenceLength);
       ++at) {
    const std::uint8_t b = bytesub::DecodeByte(repaired.Tables, repaired.Keys, Bytes[Segment + at]);
    if (at < end) {
      reference[at] = b;
    }
    if (b != Plain[at]) {
      repairedLast = at;
    }
  }
  // Each change at each place before, weighed against that text up to its
  // end.
  CipherState state = ReplayTo(low);
  std::optional<ByteRange> found;
  CipherState bestState;
  for (std::size_t place = low; place < trial.At; ++place) {
    // The best and second best gains at this place.
    std::int64_t first = std::numeric_limits<std::int64_t>::min();
    std::int64_t second = first;
    std::uint8_t firstValue = 0;
    for (unsigned value = 0; value < 256; ++value) {
      const auto p = static_cast<std::uint8_t>(value);
      if (p == Plain[place]) {
        continue;
      }
      const ChangeWeight weight = WeighChange(state, place, p, reference, end);
      if (weight.Reached != end) {
        continue;
      }
      if (weight.Gain > first) {
        second = first;
        first = weight.Gain;
        firstValue = p;
      } else {
        second = std::max(second, weight.Gain);
      }
      if (!found && weight.Gain >= BetterBeforeMargin) {
        found = ByteRange{place, std::max(repairedLast, lastChanged(state, place, p)) + 1};
        if (earlier == nullptr) {
          return found;
        }
      }
    }
    if (earlier != nullptr && first != std::numeric_limits<std::int64_t>::min()) {
      const Trial here{Guess::Changed, place, firstValue, first};
      if (first > earlier->Best.Score || earlier->Best.Kind == Guess::AsIs) {
        if (earlier->Best.Kind == Guess::Changed) {
          earlier->Places.push_back(earlier->Best);
        }
        earlier->Best = here;
        earlier->Second = second;
        bestState = state;
      } else {
        earlier->Places.push_back(here);
      }
    }
    std::uint8_t byte = Bytes[Segment + place];
    bytesub::DecodeBytes(state.Tables, state.Keys, &byte, 1);
  }
  if (found && earlier != nullptr) {
    found->End = std::max<std::uint64_t>(
        found->End, lastChanged(bestState, earlier->Best.At, earlier->Best.Plain) + 1);
  }
  return found;
}

std::optional<Trial> BytesubRepairer::FindEarlierRepair(const Trial& late, std::int64_t margin,
                                                        std::int64_t atLeast, bool& guessed,
                                                        ByteRange& doubt) const {
  // Each change found fits better than the one before it by
  // BetterBeforeMargin: the places go back, and so few are looked at.
  constexpr int MostSteps = 4;
  Trial candidate = late;
  Earlier earlier;
  bool settled = false; // no change before the candidate fits better
  for (int step = 0; step < MostSteps && !settled; ++step) {
    Earlier next;
    settled = !FindBetterBefore(candidate, &next);
    if (!settled) {
      earlier = next;
      candidate = next.Best;
    }
  }
  if (!settled || earlier.Best.Kind != Guess::Changed || earlier.Best.Score < RivalMargin) {
    return std::nullopt;
  }
  const std::size_t stop = std::min(Plain.size(), candidate.At + EvidenceLength);
  // A rival as likely is none where it leaves the tables as the change
  // does by the end of the evidence; the bytes where their texts differ
  // are then in doubt.
  const CipherState after = StateAfter(candidate, Segment + stop);
  std::vector<const Trial*> near;
  for (const Trial& rival : earlier.Places) {
    if (rival.Score > earlier.Best.Score - RivalMargin) {
      if (near.size() == MostNearRivals ||
          StateAfter(rival, Segment + stop).Tables.SubstTable != after.Tables.SubstTable) {
        return std::nullopt;
      }
      near.push_back(&rival);
    }
  }
  for (const Trial* rival : near) {
    const std::size_t from = std::min(rival->At, candidate.At);
    const std::vector<std::uint8_t> mine = ChangedText(candidate, from, stop);
    const std::vector<std::uint8_t> theirs = ChangedText(*rival, from, stop);
    for (std::size_t i = 0; i < std::min(mine.size(), theirs.size()); ++i) {
      if (mine[i] != theirs[i]) {
        const std::size_t k = from + i;
        doubt.First = doubt.End > doubt.First ? std::min<std::uint64_t>(doubt.First, k) : k;
        doubt.End = std::max<std::uint64_t>(doubt.End, k + 1);
      }
    }
  }
  // Against the bytes as they stand, as far as a repair's evidence goes.
  std::vector<std::uint8_t> asIs(stop);
  for (std::size_t k = 0; k < stop; ++k) {
    asIs[k] = Plain[k];
  }
  const CipherState state = ReplayTo(candidate.At);
  const ChangeWeight weight = WeighChange(state, candidate.At, candidate.Plain, asIs, stop);
  if (weight.Gain < std::max(margin, atLeast)) {
    return std::nullopt;
  }
  const std::vector<std::uint8_t> tried = ChangedText(candidate, candidate.At, stop);
  if (RenamesRun(tried, candidate.At, tried.size(), margin)) {
    return std::nullopt;
  }
  guessed = earlier.Second != std::numeric_limits<std::int64_t>::min() &&
            earlier.Best.Score - earlier.Second < ByteMargin;
  candidate.Score = weight.Gain;
  return candidate;
}

void BytesubRepairer::ApplyRepair(const Trial& trial, bool guessed) {
  KeepPlain(trial.At);
  CipherState state = ReplayTo(trial.At);
  const std::size_t cipherAt = Segment + trial.At;
  Finding finding;
  finding.Damaged = Damaged(cipherAt, cipherAt + 1);
  finding.Plain = {Kept, Kept + 1};
  std::size_t next = cipherAt + 1;
  switch (trial.Kind) {
  case Guess::Changed:
  case Guess::Lost:
    if (guessed) {
      finding.Count = 1;
      Doubted.push_back(finding.Plain);
    }
    bytesub::DecodeByte(state.Tables, state.Keys, state.Tables.SubstTable[trial.Plain]);
    KeepByte(trial.Plain);
    finding.Kind = trial.Kind == Guess::Changed ? FindingKind::ByteChanged : FindingKind::ByteLost;
    next = trial.Kind == Guess::Changed ? cipherAt + 1 : cipherAt;
    break;
  case Guess::Extra:
  case Guess::AsIs:
    finding.Kind = FindingKind::ByteExtra;
    finding.Plain = {Kept, Kept};
    break;
  }
  Result.Findings.push_back(finding);
  Segment = next;
  StretchBefore = Kept == 0 ? StretchBefore : Text[Kept - 1];
  DecipherRest(state, Segment);
  MildFrom = 0;
  FreshOdd.clear();
  FreshFrom = 0;
}

std::uint64_t BytesubRepairer::JoinDoubtBefore(std::uint64_t low, std::uint64_t from) const {
  std::optional<std::uint64_t> last; // the end of the last stretch in doubt before `from`
  for (const ByteRange& range : Doubted) {
    if (range.First >= low && range.End <= from) {
      last = std::max(last.value_or(0), range.End);
    }
  }
  return last && from - *last < OddWindow ? *last : from;
}

void BytesubRepairer::KeepUncertain(std::size_t from, std::size_t end, std::uint8_t why) {
  if (from >= end) {
    return;
  }
  from = static_cast<std::size_t>(JoinDoubtBefore(Kept, Kept + from) - Kept);
  Finding kept;
  kept.Kind = FindingKind::StretchUncertain;
  kept.Value = why;
  kept.Damaged = Damaged(Segment + from, Segment + end);
  kept.Plain = {Kept + from, Kept + end};
  Result.Findings.push_back(kept);
  Doubted.push_back(kept.Plain);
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
  lost.Plain = {Kept + first, Kept + first};
  Result.Findings.push_back(lost);
  Result.Lost += end - sector;
  KeepPlain(first);
  // The tables went on under the zeros, each read as a byte: they fall
  // back in step as the text goes on. The bytes until the text fits again
  // are kept, and counted uncertain.
  const CipherState state = ReplayTo(end - Segment);
  Segment = end;
  StretchBefore = Kept == 0 ? StretchBefore : Text[Kept - 1];
  DecipherRest(state, Segment);
  if (Plain.empty()) {
    return 0;
  }
  const std::optional<Dip> dip = FindDamage(Plain, StretchBefore, 0, Plain.size());
  const std::size_t fits = dip ? FindDamageEnd(Plain, StretchBefore, *dip) : 0;
  KeepUncertain(0, std::max<std::size_t>(fits, 1), 0);
  MildFrom = std::max<std::size_t>(fits, 1);
  FreshOdd.clear();
  FreshFrom = 0;
  return std::max<std::size_t>(fits, 1);
}

bool BytesubRepairer::FitsJudge(const Dip& dip) const {
  const std::size_t from = dip.Start - std::min(dip.Start, OddWindow);
  return !FindDip(Judge, Plain, StretchBefore, from, Judge.Trigger / 2,
                  FindDamageEnd(Plain, StretchBefore, dip));
}

void BytesubRepairer::RepairStretches() {
  std::size_t from = 0;
  std::size_t lastRepair = Bytes.size() + 1;
  // Searches of stretches that fit the judge that found no repair.
  std::size_t fruitless = 0;
  for (;;) {
    const std::size_t to = NextLearn - std::min(NextLearn, Kept);
    const std::optional<Dip> dip = FindDamage(Plain, StretchBefore, from, to);
    if (!dip) {
      NoteFreshOddness(to);
      if (to >= Plain.size()) {
        if (RepairMildChange(Plain.size())) {
          from = 0;
          continue;
        }
        return;
      }
      // Clean up to there: the detector learns it, and goes on.
      LearnUpTo(Kept + to);
      from = to > OddWindow ? std::max(from, to - OddWindow) : from;
      continue;
    }
    const std::optional<std::size_t> sector =
        FindSector(Segment + (dip->Tip > SearchBack ? dip->Tip - SearchBack : 0),
                   Segment + dip->Tip + OddWindow);
    if (sector) {
      if (RepairMildChange(*sector - Segment)) {
        from = 0;
        continue;
      }
      from = PassSector(*sector);
      continue;
    }
    bool guessed = false;
    std::size_t earliest = dip->Start;
    ByteRange doubt;
    // A stretch only the detector finds odd is no noise: the damage there,
    // if any, is a changed byte whose swaps the judge learnt with the file.
    std::optional<Trial> trial;
    const bool fits = !dip->Judged && FitsJudge(*dip);
    if (!fits || fruitless < MostFruitless + Bytes.size() / FruitlessSpacing) {
      trial = FindRepair(dip->Tip, guessed, earliest, doubt, !dip->Judged);
      fruitless += fits && !trial ? 1U : 0U;
    }
    if (!trial && dip->Judged) {
      // Text unlike the rest (a box drawn in a letter) may tip a window
      // before the damage does: where the stretch goes on far past the
      // window, the damage may lie past it, and is looked for there.
      const std::size_t end = FindDamageEnd(Plain, StretchBefore, *dip);
      if (end > dip->Tip + OddWindow) {
        // The whole reach of a search past the tip: a search whose tip
        // falls just before the damage finds a repair a few bytes early.
        std::size_t later = earliest;
        ByteRange laterDoubt;
        trial = FindRepair(std::min(Plain.size() - 1, dip->Tip + SearchBack), guessed, later,
                           laterDoubt, false);
        if (trial) {
          doubt = laterDoubt;
        } else {
          doubt.End = std::max(doubt.End, laterDoubt.End);
        }
      }
    }
    if (!dip->Judged) {
      // Only new to the detector: the stretch it found, no more.
      earliest = dip->Start;
    }
    // A repair that makes no headway is none.
    const bool stuck = trial && Segment + trial->At == lastRepair;
    std::optional<ByteRange> better;
    if (trial && !stuck) {
      if (RepairMildChange(trial->At)) {
        from = 0;
        continue;
      }
      better = FindBetterBefore(*trial);
      if (better) {
        bool earlierGuessed = false;
        ByteRange near;
        if (const std::optional<Trial> earlier =
                FindEarlierRepair(*trial, EvidenceMargin, 0, earlierGuessed, near)) {
          trial = earlier;
          if (near.End > near.First) {
            doubt = doubt.End > doubt.First ? ByteRange{std::min(doubt.First, near.First),
                                                        std::max(doubt.End, near.End)}
                                            : near;
          }
          guessed = earlierGuessed;
          better.reset();
        }
      }
    }
    if (trial && !stuck && !better) {
      lastRepair = Segment + trial->At;
      // A rival as likely gives some bytes otherwise: those are in doubt.
      KeepUncertain(static_cast<std::size_t>(doubt.First), static_cast<std::size_t>(doubt.End), 1);
      if (dip->Judged) {
        // So are the odd bytes before the repair, which it does not explain
        // (another damage just before it, whose swaps come up behind it).
        KeepUncertain(dip->Start, trial->At, 1);
      }
      ApplyRepair(*trial, guessed);
      // Damage near the start leaves the judge little text to learn: the
      // text a lost or an extra byte put right is the file's own.
      if (trial->Kind != Guess::Changed && Judge.Learnt * LeastJudged < Text.size() / LearnWindow) {
        LearnText(LearntText(Text, Text.size(), Unlearnt), Judge);
      }
      from = 0;
      continue;
    }
    // No repair the evidence holds: the stretch is kept as deciphered,
    // uncertain up to where the text fits again (or, where a change before
    // the repair found fits better still, from there, and as far as
    // either would change bytes).
    if (better) {
      earliest = std::min(earliest, static_cast<std::size_t>(better->First));
      doubt.End = std::max(doubt.End, better->End);
    }
    if (RepairMildChange(earliest)) {
      from = 0;
      continue;
    }
    if (dip->Judged) {
      // From LeadIn bytes before its first odd byte: a lost or an extra
      // byte spoils the text only as the tables drift apart, a move at a
      // time, and the bytes just behind it may still read as text.
      earliest -= std::min(earliest, LeadIn);
    }
    const std::size_t end = std::max<std::size_t>(FindDamageEnd(Plain, StretchBefore, *dip),
                                                  static_cast<std::size_t>(doubt.End));
    MildFrom = std::max(MildFrom, end);
    if (end >= Plain.size()) {
      earliest = static_cast<std::size_t>(JoinDoubtBefore(Kept, Kept + earliest) - Kept);
      Finding finding;
      finding.Kind = FindingKind::RestUncertain;
      finding.Damaged = Damaged(Segment + earliest, Bytes.size());
      finding.Plain = {Kept + earliest, Kept + Plain.size()};
      // Noise to the end is what a lost or an extra cipher byte leaves: one
      // no repair found may stand there, and the plain bytes from there on
      // may be a byte or more too few or too many.
      if (dip->Judged && FindDip(Judge, Plain, StretchBefore, earliest, NoiseLevel)) {
        finding.Value = 1;
        Result.LengthUncertain = true;
      }
      Result.Findings.push_back(finding);
      Doubted.push_back(finding.Plain);
      Unlearnt.push_back(finding.Plain);
      return;
    }
    KeepUncertain(earliest, end, 1);
    if (dip->Judged) {
      Unlearnt.push_back(Doubted.back());
    } else {
      // New to the detector, and no damage the judge sees: from now on it
      // is text the detector knows.
      LearnUpTo(Kept + end);
    }
    from = end;
  }
}

void BytesubRepairer::JudgeWhole() {
  // The models of the repaired text, and a window that still does not fit.
  LearnText(LearntText(Text, Text.size(), Unlearnt), Judge);
  KeepPlain(Plain.size());
  Plain.Reset(0);
  LearnUpTo(FirstLearnt);
  std::size_t from = 0;
  std::vector<Finding> found;
  for (;;) {
    const std::optional<Dip> dip = FindDamage(Text, 0x0A, from, NextLearn);
    if (!dip) {
      if (NextLearn >= Text.size()) {
        break;
      }
      const std::size_t to = NextLearn;
      LearnUpTo(to);
      from = std::max(from, to - OddWindow);
      continue;
    }
    const std::size_t start = dip->Start;
    const std::size_t end = FindDamageEnd(Text, 0x0A, *dip);
    // Outside what is reported already.
    auto first = static_cast<std::size_t>(JoinDoubtBefore(0, start));
    std::size_t last = end;
    for (const ByteRange& range : Doubted) {
      if (range.First <= first && range.End > first) {
        first = static_cast<std::size_t>(range.End);
      }
      if (range.First < last && range.End >= last) {
        last = static_cast<std::size_t>(range.First);
      }
    }
    if (first < last) {
      Finding finding;
      finding.Kind = FindingKind::StretchUncertain;
      finding.Value = 1;
      finding.Plain = {first, last};
      // The plain bytes stand for cipher bytes at the same offsets but for
      // the repairs before them.
      std::int64_t shift = 0;
      for (const Finding& repair : Result.Findings) {
        if (repair.Plain.First < first && (repair.Kind == FindingKind::ByteLost)) {
          --shift;
        } else if (repair.Plain.First <= first && repair.Kind == FindingKind::ByteExtra) {
          ++shift;
        } else if (repair.Plain.First <= first && repair.Kind == FindingKind::SectorsLost) {
          shift += static_cast<std::int64_t>(repair.Damaged.End - repair.Damaged.First);
        }
      }
      const auto map = [&](std::size_t at) {
        const std::int64_t cipher = static_cast<std::int64_t>(at) + shift;
        return static_cast<std::size_t>(
            std::clamp<std::int64_t>(cipher, 0, static_cast<std::int64_t>(Bytes.size())));
      };
      finding.Damaged = Damaged(map(first), std::max(map(last), map(first) + 1));
      found.push_back(finding);
      Doubted.push_back(finding.Plain);
    }
    if (end >= Text.size()) {
      break;
    }
    if (!dip->Judged) {
      LearnUpTo(end);
    }
    from = end;
  }
  for (const Finding& finding : found) {
    // In stream order among the others.
    const auto place = std::find_if(
        Result.Findings.begin() + static_cast<std::ptrdiff_t>(Transfer.Findings.size()),
        Result.Findings.end(),
        [&](const Finding& other) { return other.Plain.First > finding.Plain.First; });
    Result.Findings.insert(place, finding);
  }
}

RescueResult BytesubRepairer::Run() {
  Result.Findings = Transfer.Findings;
  Result.EndMissing = Transfer.CutAtEndOfText;
  DecipherRest(Start, 0);
  if (!LooksLikeText()) {
    Finding finding;
    finding.Kind = FindingKind::NotText;
    Result.Findings.push_back(finding);
    Result.Unjudged = true;
    KeepPlain(Plain.size());
    Result.Handed = Kept;
    return std::move(Result);
  }
  LearnText(LearntText(Text, Text.size(), {}), Judge);
  LearnUpTo(FirstLearnt);
  RepairStretches();
  JudgeWhole();
  DoubtShortText();
  DoubtKeptReturns();
  CountUncertain();
  JudgeEnd();
  Result.Handed = Kept;
  return std::move(Result);
}

void BytesubRepairer::DoubtKeptReturns() {
  for (Finding& finding : Result.Findings) {
    if (finding.Kind == FindingKind::ReturnsInDoubt) {
      const std::uint64_t size = Text.size();
      finding.Plain = {std::min<std::uint64_t>(finding.Damaged.First, size), size};
      Doubted.push_back(finding.Plain);
    }
  }
}

void BytesubRepairer::DoubtShortText() {
  const std::size_t size = Text.size();
  if (size == 0 || size >= LeastJudgedText) {
    return;
  }
  Finding finding;
  finding.Kind = FindingKind::TextTooShort;
  finding.Damaged = Damaged(0, Bytes.size());
  finding.Plain = {0, size};
  Result.Findings.push_back(finding);
  Doubted.push_back(finding.Plain);
}

void BytesubRepairer::CountUncertain() {
  std::sort(Doubted.begin(), Doubted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.First < b.First; });
  std::uint64_t covered = 0;
  for (const ByteRange& range : Doubted) {
    const std::uint64_t first = std::max(range.First, covered);
    const std::uint64_t end = std::min<std::uint64_t>(range.End, Text.size());
    if (end > first) {
      Result.Uncertain += end - first;
      covered = end;
    }
  }
}

// What a disk reads and copies a file by.
constexpr std::uint64_t SectorSize = 512;

void BytesubRepairer::JudgeEnd() {
  // A text-mode copy stops at the first 0x1A, and a copy from a damaged
  // disk may stop at a sector; a file may end without a 0x1A, or on a
  // sector's end, by chance, but a text rarely stops inside a line. A last
  // byte alone behind the last line end may be a byte added, or the start
  // of a line cut: both are said, but an added byte makes no sector's end.
  const bool lone = JudgeLastByte();
  if (Result.EndMissing || Text.empty() || Result.Lost > 0) {
    return;
  }
  const std::uint8_t last = Text.back();
  if (last == '\n' || last == 0x1A || (last == '\r' && !EndsLinesWithReturns())) {
    return;
  }
  const std::uint64_t length = Transfer.MapToDamaged(Bytes.size() - 1) + 1;
  if (Transfer.HoldsEndOfText && (lone || length % SectorSize != 0)) {
    return;
  }
  Finding finding;
  finding.Kind = Transfer.HoldsEndOfText ? FindingKind::CutAtSector : FindingKind::CutInsideText;
  finding.Damaged = {length, length};
  Result.Findings.push_back(finding);
  Result.EndMissing = true;
}

bool BytesubRepairer::EndsLinesWithReturns() const {
  // The last line end before the last byte, within a few lines.
  constexpr std::size_t Reach = 4096;
  const std::size_t size = Text.size();
  for (std::size_t at = size - 1; at > 1 && at + Reach > size; --at) {
    if (Text[at - 1] == '\n') {
      return Text[at - 2] == '\r';
    }
  }
  return false;
}

bool BytesubRepairer::JudgeLastByte() {
  // A byte added at the end (a carriage return a transfer put there, a
  // byte a copy doubled) deciphers to one byte behind the text's last line
  // end, where a text rarely ends. It is not known to be damage, so it is
  // kept, but not vouched for.
  const std::size_t size = Text.size();
  if (Result.EndMissing || size < 2 || !StandsAloneAtEnd(Text[size - 2], Text[size - 1])) {
    return false;
  }
  const bool doubted = std::any_of(Doubted.begin(), Doubted.end(),
                                   [&](const ByteRange& range) { return range.End >= size; });
  if (doubted) {
    return true;
  }
  Finding finding;
  finding.Kind = FindingKind::LastByteUncertain;
  finding.Plain = {size - 1, size};
  const std::uint64_t at = Transfer.MapToDamaged(Bytes.size() - 1);
  finding.Damaged = {at, at + 1};
  Result.Findings.push_back(finding);
  Doubted.push_back(finding.Plain);
  Result.Uncertain += 1;
  return true;
}

} // namespace

RescueResult RepairBytesub(const TransferRepair& transfer, std::uint32_t key) {
  const HeldBytes undone(transfer.Bytes);
  HeldPlain plain;
  // Once: grown byte by byte it would take up to twice. Lost bytes put back
  // add to it.
  constexpr std::size_t Slack = 4096;
  plain.Bytes.reserve(transfer.Bytes.size() + Slack);
  BytesubRepairer repairer(transfer, undone, transfer.Bytes.size(), plain, HeldPlainRoom, key);
  RescueResult result = repairer.Run();
  result.Plain = std::move(plain.Bytes);
  result.Handed = 0;
  return result;
}

RescueResult RepairBytesub(const TransferRepair& transfer, const ByteReader& undone,
                           PlainStore& plain, std::uint32_t key) {
  BytesubRepairer repairer(transfer, undone, static_cast<std::size_t>(transfer.UndoneSize()), plain,
                           WindowPlainRoom, key);
  return repairer.Run();
}

} // namespace repair
