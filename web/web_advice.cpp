// The page's suggestion for a chosen file: which program and task, from
// findkey's identification of its first bytes, the count of its balanced
// blocks and rescue's look behind a text-mode transfer's damage, with how
// sure the guess is, in sentences.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <emscripten/emscripten.h>

#include "lib/keys/keys.h"
#include "lib/keysearch/keysearch.h"
#include "lib/repair/repair.h"
#include "web_rules.h"

namespace {

enum AdvisedProgram : int { NoProgram = -1, AdviseBitshuf = 0, AdviseBytesub = 1 };
enum AdvisedDirection : int {
  NoDirection = -1,
  AdviseEncipher = 0,
  AdviseDecipher = 1,
  AdviseRepair = 2
};

struct WebAdvice {
  int Program = NoProgram;
  int Direction = NoDirection;
  std::string Text;
};

bool EndsWith(std::string_view name, std::string_view ending) {
  if (name.size() < ending.size()) {
    return false;
  }
  const std::string_view tail = name.substr(name.size() - ending.size());
  for (std::size_t at = 0; at < ending.size(); ++at) {
    if (std::tolower(static_cast<unsigned char>(tail[at])) != ending[at]) {
      return false;
    }
  }
  return true;
}

// findkey's reason as a sentence of its own; a program's name stays in
// lower case.
std::string SayReason(const std::string& reason) {
  if (reason.empty()) {
    return "";
  }
  std::string said = reason;
  if (!said.starts_with("bitshuf") && !said.starts_with("bytesub")) {
    said[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(said[0])));
  }
  if (said.back() != '.') {
    said += '.';
  }
  return said + " ";
}

// How sure a file of `blocks` balanced blocks is bitshuf's: a block of
// random bytes holds 2048 one bits about once in 80.
std::string SayBlockSureness(std::size_t blocks) {
  if (blocks >= 3) {
    return "all but certain: random bytes hardly ever give three such blocks";
  }
  if (blocks == 2) {
    return "very likely: random bytes give two such blocks about once in 6,400 files";
  }
  return "likely, not certain: random bytes give one such block about once in 80 files";
}

constexpr std::string_view EncipherGuess =
    "Random, compressed and bytesub files look alike, and a random or compressed file is "
    "most often one to encipher: enciphering is suggested, which is a guess. If it is a "
    "bytesub file, choose bytesub and Decipher.";

constexpr std::string_view RepairGives =
    "The repair gives back every byte that can be had and says what it repaired and what is "
    "lost; Decipher gives back only what the whole blocks hold.";

// The blocks balanced at block boundaries once a text-mode transfer's
// damage is undone (`transfer`), when they tell bitshuf as rescue tells it;
// none when the bytes show no such damage, or too few such blocks.
std::optional<repair::BoundaryCensus>
CountBlocksBehindTransfer(const repair::TransferRepair& transfer) {
  if (transfer.Findings.empty()) {
    return std::nullopt;
  }
  const repair::BoundaryCensus census = repair::CountBalancedBehindDamage(transfer.Bytes);
  if (!repair::ShowsBitshufBehindDamage(census)) {
    return std::nullopt;
  }
  return census;
}

void Advise(WebAdvice& advice, const keysearch::Sample& sample, std::string_view name) {
  const keysearch::Identification found = keysearch::IdentifyFormat(sample);
  const bool namedBsb = EndsWith(name, ".bsb");
  const bool namedBsf = EndsWith(name, ".bsf");
  if (found.Kind == keysearch::Verdict::Empty) {
    advice.Text = "The file is empty.";
    return;
  }
  if (found.Kind == keysearch::Verdict::Bitshuf && !found.Damaged) {
    advice.Program = AdviseBitshuf;
    advice.Direction = AdviseDecipher;
    advice.Text = SayReason(found.Reason) + "Deciphering with bitshuf is suggested, " +
                  SayBlockSureness(keysearch::CountBalancedBlocks(sample.Bytes).Balanced) + ".";
    return;
  }
  // Damage leaves the other blocks of a bitshuf file as they were.
  const keysearch::BlockCensus census = keysearch::CountBalancedBlocks(sample.Bytes);
  if (census.Balanced > 0 && 2 * census.Balanced > census.Blocks) {
    const std::size_t cut = sample.Bytes.size() % keys::BlockSize;
    advice.Program = AdviseBitshuf;
    advice.Direction = AdviseRepair;
    const std::string blocks = std::to_string(keys::BlockSize) + "-byte block";
    const std::string first = sample.Whole ? "" : "first ";
    std::string balanced;
    if (census.Balanced == 1 && census.Blocks == 1) {
      balanced = "Its one whole " + blocks + " holds 2048 one bits";
    } else if (census.Balanced == census.Blocks) {
      balanced = "All " + keysearch::FormatCount(census.Blocks) + " of its " + first + "whole " +
                 blocks + "s hold 2048 one bits";
    } else {
      balanced = keysearch::FormatCount(census.Balanced) + " of its " + first +
                 keysearch::FormatCount(census.Blocks) + " whole " + blocks +
                 "s hold 2048 one bits";
    }
    advice.Text = balanced + ", as every bitshuf block does" +
                  (sample.Whole && cut != 0 ? ", and it ends " + keysearch::FormatCount(cut) +
                                                  (cut == 1 ? " byte" : " bytes") + " into a block"
                                            : "") +
                  ": a damaged bitshuf file, it seems. Repairing it with bitshuf is suggested, " +
                  SayBlockSureness(census.Balanced) + ". " + std::string(RepairGives);
    return;
  }
  const std::string why = SayReason(found.Reason);
  const repair::TransferRepair transfer =
      repair::RepairTransfer(sample.Bytes, keysearch::CipherFormat::Bitshuf);
  if (const std::optional<repair::BoundaryCensus> behind = CountBlocksBehindTransfer(transfer)) {
    advice.Program = AdviseBitshuf;
    advice.Direction = AdviseRepair;
    advice.Text = why + "Once the damage of a text-mode transfer is undone, " +
                  keysearch::FormatCount(behind->Balanced) + " of its " +
                  keysearch::FormatCount(behind->Places) +
                  " 512-byte blocks hold 2048 one bits, as every bitshuf block "
                  "does: a bitshuf file damaged on its way, it seems. Repairing it with bitshuf "
                  "is suggested. " +
                  std::string(RepairGives);
    return;
  }
  if (found.Kind == keysearch::Verdict::Plain) {
    advice.Direction = AdviseEncipher;
    advice.Text = why + "Enciphering is suggested.";
    return;
  }
  // Too short for a census of blocks, as rescue finds: only the key can
  // tell such a block from bytesub's bytes, which a repair under it does.
  if (sample.Whole && !namedBsb && repair::MayBeOneDamagedBlock(transfer.Bytes)) {
    const bool lost = transfer.Bytes.size() < keys::BlockSize;
    advice.Program = AdviseBitshuf;
    advice.Direction = AdviseRepair;
    advice.Text = why + "Its length is one byte " + (lost ? "short of" : "more than") +
                  " a 512-byte block, and its one bits are as many as in one bitshuf block with "
                  "a byte " +
                  (lost ? "lost" : "added") +
                  " (random bytes give as many about one time in nine): repairing it with "
                  "bitshuf and its key is suggested, which is a guess. If the repair restores "
                  "nothing, it is not bitshuf's: choose bytesub.";
    return;
  }
  // Noise, or too few bytes to tell: nothing in the bytes marks bytesub.
  if (namedBsb) {
    advice.Program = AdviseBytesub;
    advice.Direction = AdviseDecipher;
    advice.Text = why +
                  "Its name ends in .bsb: deciphering with bytesub is suggested, from the name "
                  "alone, as bytesub's output looks like any random bytes. If it was damaged on "
                  "its way, by a text-mode transfer or old media, choose Repair a damaged file "
                  "instead.";
    return;
  }
  advice.Direction = AdviseEncipher;
  advice.Text = why +
                (namedBsf ? "Its name ends in .bsf, but its blocks are not bitshuf's. " : "") +
                std::string(EncipherGuess);
}

} // namespace

extern "C" {

// The suggestion for a file whose first bytes are these (all of it when
// `whole`) and whose name is this (UTF-8); nothing when memory runs out.
EMSCRIPTEN_KEEPALIVE WebAdvice* AdviseFile(const std::uint8_t* bytes, std::size_t count, int whole,
                                           const char* name, std::size_t nameLength) {
  std::unique_ptr<WebAdvice> advice(new (std::nothrow) WebAdvice);
  if (advice) {
    Advise(*advice, keysearch::Sample{{bytes, count}, whole != 0}, {name, nameLength});
  }
  return advice.release();
}

// 0 bitshuf, 1 bytesub, -1 no program suggested.
EMSCRIPTEN_KEEPALIVE int AdvisedProgram(const WebAdvice* advice) { return advice->Program; }
// 1 decipher, 0 encipher, 2 repair, -1 no task suggested.
EMSCRIPTEN_KEEPALIVE int AdvisedDirection(const WebAdvice* advice) { return advice->Direction; }
EMSCRIPTEN_KEEPALIVE const char* AdviceText(const WebAdvice* advice) {
  return advice->Text.c_str();
}
EMSCRIPTEN_KEEPALIVE void DeleteAdvice(WebAdvice* advice) { delete advice; }

} // extern "C"
