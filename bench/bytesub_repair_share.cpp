// The bytesub repair over a wide set of texts: six kinds of text, made up
// here from word lists so that no two files are alike, from 2 KB to 200 KB,
// each enciphered under several keys and damaged by a flipped bit, a lost
// byte, an extra byte or all three. For each kind and damage it prints the
// share that came back exact, the runs called whole that were not, the runs
// with a wrong byte not reported uncertain (or more wrong bytes than that), the runs with a
// repair where no damage lay (it changes undamaged bytes), and the time.
//
//   bytesub_repair_share [KEYS [KIND]]  (default: 10 keys a case, every kind)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/bytesub/bytesub.h"
#include "lib/repair/repair.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Random {
  std::uint64_t State;
  std::uint32_t Next() {
    State = State * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(State >> 33u);
  }
  std::size_t Below(std::size_t n) { return Next() % n; }
  template <class T, std::size_t N> const T& Pick(const T (&items)[N]) { return items[Below(N)]; }
};

void Add(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

const char* const EnglishWords[] = {
    "the",     "of",      "and",    "to",      "a",        "in",        "that",    "is",
    "was",     "he",      "for",    "it",      "with",     "as",        "his",     "on",
    "be",      "at",      "by",     "had",     "not",      "are",       "but",     "from",
    "or",      "have",    "an",     "they",    "which",    "one",       "you",     "were",
    "her",     "all",     "she",    "there",   "would",    "their",     "we",      "him",
    "been",    "has",     "when",   "who",     "will",     "more",      "no",      "if",
    "out",     "so",      "said",   "what",    "up",       "its",       "about",   "into",
    "than",    "them",    "can",    "only",    "other",    "new",       "some",    "could",
    "time",    "these",   "two",    "may",     "then",     "do",        "first",   "any",
    "my",      "now",     "such",   "like",    "our",      "over",      "man",     "me",
    "even",    "most",    "made",   "after",   "also",     "did",       "many",    "before",
    "must",    "through", "back",   "years",   "where",    "much",      "your",    "way",
    "well",    "down",    "should", "because", "each",     "just",      "those",   "people",
    "house",   "garden",  "letter", "morning", "evening",  "children",  "school",  "winter",
    "summer",  "village", "river",  "bridge",  "workshop", "neighbour", "kitchen", "window",
    "journey", "quietly", "yellow", "exactly", "question", "zebra",     "jacket",  "quickly",
    "weather", "harvest", "mother", "father",  "brother",  "sister",    "church",  "market"};

const char* const FrenchWords[] = {"le",
                                   "la",
                                   "les",
                                   "de",
                                   "et",
                                   "nous",
                                   "vous",
                                   "caf\x82",
                                   "gare",
                                   "ferm\x82",
                                   "\x85",
                                   "B\x83le",
                                   "f\x82vrier",
                                   "tr\x8as",
                                   "p\x8are",
                                   "m\x8are",
                                   "gar\x87on",
                                   "fen\x88tre",
                                   "\x82t\x82",
                                   "ann\x82"
                                   "e",
                                   "ch\x83teau",
                                   "o\x97",
                                   "d\x82j\x85",
                                   "for\x88t",
                                   "jardin",
                                   "maison",
                                   "ville",
                                   "lettre",
                                   "matin",
                                   "soir",
                                   "enfants",
                                   "\x82"
                                   "cole",
                                   "hiver",
                                   "\x82t\x82",
                                   "pr\x82s",
                                   "apr\x8as",
                                   "cher",
                                   "ami",
                                   "toujours",
                                   "jamais",
                                   "encore",
                                   "bient\x93t"};

const char* const GermanWords[] = {"der",
                                   "die",
                                   "das",
                                   "und",
                                   "ist",
                                   "B\xC3\xA4"
                                   "cker",
                                   "br\xC3\xBCht",
                                   "Kaffee",
                                   "K\xC3\xB6"
                                   "chin",
                                   "sch\xC3\xA4lt",
                                   "\xC3\x84pfel",
                                   "f\xC3\xBCr",
                                   "den",
                                   "Kuchen",
                                   "M\xC3\xBCller",
                                   "Stra\xC3\x9F"
                                   "e",
                                   "gr\xC3\xBC"
                                   "n",
                                   "sch\xC3\xB6n",
                                   "Gr\xC3\xBC\xC3\x9F"
                                   "e",
                                   "Haus",
                                   "Garten",
                                   "Winter",
                                   "Sommer",
                                   "Kinder",
                                   "Schule",
                                   "heute",
                                   "morgen",
                                   "\xC3\xBC"
                                   "ber",
                                   "w\xC3\xA4hrend",
                                   "nicht",
                                   "auch",
                                   "noch",
                                   "wieder",
                                   "Br\xC3\xBC"
                                   "cke"};

// Sentences of words, wrapped into lines ending with `end`.
Bytes MakeProse(Random& random, std::size_t length, const char* const* words, std::size_t count,
                std::string_view end) {
  Bytes out;
  std::size_t column = 0;
  bool capital = true;
  while (out.size() < length) {
    std::string word = words[random.Below(count)];
    if (capital && word[0] >= 'a' && word[0] <= 'z') {
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
    }
    capital = false;
    if (random.Below(9) == 0) {
      word += random.Below(3) == 0 ? "," : ".";
      capital = word.back() == '.';
    }
    if (column + word.size() > 72) {
      Add(out, end);
      column = 0;
      if (random.Below(6) == 0) {
        Add(out, end);
      }
    } else if (column > 0) {
      out.push_back(' ');
      ++column;
    }
    Add(out, word);
    column += word.size();
  }
  out.resize(length);
  return out;
}

Bytes MakeLetter437(Random& random, std::size_t length) {
  Bytes out;
  while (out.size() < length) {
    Bytes part =
        MakeProse(random, 400 + random.Below(800), FrenchWords, std::size(FrenchWords), "\r\n");
    out.insert(out.end(), part.begin(), part.end());
    Add(out, "\r\n\xC9\xCD\xCD\xCD\xCD\xCD\xCD\xBB\r\n\xBA ");
    Add(out, std::to_string(random.Below(10000)));
    Add(out, " \x9C \xBA\r\n\xC8\xCD\xCD\xCD\xCD\xCD\xCD\xBC\r\n");
  }
  out.resize(length);
  return out;
}

Bytes MakeConfig(Random& random, std::size_t length) {
  const char* const names[] = {"HIMEM",   "EMM386",  "ANSI", "SETVER", "MOUSE", "SMARTDRV",
                               "DISPLAY", "COUNTRY", "KEYB", "DOSKEY", "CDROM", "RAMDRIVE"};
  const char* const folders[] = {"DOS", "WINDOWS", "UTIL", "DRIVERS", "NC", "BIN"};
  Bytes out;
  while (out.size() < length) {
    switch (random.Below(6)) {
    case 0:
      Add(out, "DEVICE=C:\\");
      Add(out, random.Pick(folders));
      Add(out, "\\");
      Add(out, random.Pick(names));
      Add(out, ".SYS");
      break;
    case 1:
      Add(out, "DEVICEHIGH=C:\\");
      Add(out, random.Pick(folders));
      Add(out, "\\");
      Add(out, random.Pick(names));
      Add(out, ".EXE /L:");
      Add(out, std::to_string(random.Below(9)));
      break;
    case 2:
      Add(out, "FILES=");
      Add(out, std::to_string(10 + random.Below(90)));
      break;
    case 3:
      Add(out, "SET PATH=C:\\");
      Add(out, random.Pick(folders));
      Add(out, ";C:\\");
      Add(out, random.Pick(folders));
      break;
    case 4:
      Add(out, "REM ");
      Add(out, random.Pick(names));
      Add(out, " LOADED HIGH");
      break;
    default:
      Add(out, "LH C:\\");
      Add(out, random.Pick(folders));
      Add(out, "\\");
      Add(out, random.Pick(names));
      Add(out, ".COM");
      break;
    }
    Add(out, "\r\n");
  }
  out.resize(length);
  return out;
}

Bytes MakeSource(Random& random, std::size_t length) {
  const char* const types[] = {"int", "unsigned", "char*", "long", "double", "size_t"};
  const char* const names[] = {"count", "total", "line",  "buffer", "index",  "length",
                               "value", "next",  "first", "width",  "height", "offset"};
  Bytes out;
  while (out.size() < length) {
    Add(out, "static ");
    Add(out, random.Pick(types));
    Add(out, " Find");
    std::string name = random.Pick(names);
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    Add(out, name);
    Add(out, std::to_string(random.Below(100)));
    Add(out, "(const char* text, int ");
    Add(out, random.Pick(names));
    Add(out, ") {\n");
    const std::size_t lines = 2 + random.Below(6);
    for (std::size_t line = 0; line < lines; ++line) {
      Add(out, "  ");
      Add(out, random.Pick(types));
      Add(out, " ");
      Add(out, random.Pick(names));
      Add(out, " = ");
      Add(out, random.Pick(names));
      Add(out, random.Below(2) == 0 ? " + " : " * ");
      Add(out, std::to_string(random.Below(1000)));
      Add(out, ";\n");
    }
    Add(out, "  return ");
    Add(out, random.Pick(names));
    Add(out, ";\n}\n\n");
  }
  out.resize(length);
  return out;
}

Bytes MakeCsv(Random& random, std::size_t length) {
  const char* const towns[] = {"Ely", "Ripon", "Wells", "Bath", "York", "Truro", "Derby", "Hull"};
  Bytes out;
  Add(out, "year,town,visitors,share\r\n");
  while (out.size() < length) {
    Add(out, std::to_string(1950 + random.Below(50)));
    Add(out, ",");
    Add(out, random.Pick(towns));
    Add(out, ",");
    Add(out, std::to_string(random.Below(100000)));
    Add(out, ",0.");
    Add(out, std::to_string(random.Below(1000)));
    Add(out, "\r\n");
  }
  out.resize(length);
  return out;
}

Bytes MakeKind(int kind, Random& random, std::size_t length) {
  switch (kind) {
  case 0:
    return MakeProse(random, length, EnglishWords, std::size(EnglishWords), "\r\n");
  case 1:
    return MakeLetter437(random, length);
  case 2:
    return MakeConfig(random, length);
  case 3:
    return MakeSource(random, length);
  case 4:
    return MakeCsv(random, length);
  default:
    return MakeProse(random, length, GermanWords, std::size(GermanWords), "\n");
  }
}

const char* const KindNames[] = {"English prose", "letter, cp437", "CONFIG.SYS",
                                 "C source",      "CSV",           "UTF-8 prose"};
const char* const DamageNames[] = {"undamaged", "flipped bit", "lost byte", "extra byte",
                                   "three damages"};

Bytes Encipher(Bytes plain, std::uint32_t key) {
  bytesub::SubstCipher tables;
  keys::KeyStream keyStream{key};
  bytesub::BuildSubstTable(tables, keyStream);
  bytesub::EncodeBytes(tables, keyStream, plain.data(), plain.size());
  return plain;
}

// Returns where the damage went.
std::size_t Harm(Bytes& bytes, int kind, Random& random) {
  // Not in the first 1 KiB, where the text is judged.
  const std::size_t at = 1024 + random.Below(bytes.size() - 1536);
  switch (kind) {
  case 1:
    bytes[at] ^= static_cast<std::uint8_t>(1u << random.Below(8));
    break;
  case 2:
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
    break;
  default:
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 static_cast<std::uint8_t>(random.Next()));
    break;
  }
  return at;
}

} // namespace

int main(int argc, char** argv) {
  const int keys = argc > 1 ? std::atoi(argv[1]) : 10;
  const int onlyKind = argc > 2 ? std::atoi(argv[2]) : -1;
  const std::size_t lengths[] = {2000, 6000, 20000, 60000, 200000};
  std::printf("| text | damage | exact | whole but wrong | under-reported | repaired undamaged | "
              "seconds |\n");
  std::printf("| --- | --- | ---: | ---: | ---: | ---: | ---: |\n");
  int allExact = 0, allRuns = 0, allWrongWhole = 0, allUnder = 0, allMisplaced = 0;
  double allSeconds = 0;
  for (int kind = 0; kind < 6; ++kind) {
    if (onlyKind >= 0 && kind != onlyKind) {
      continue;
    }
    for (int damage = 0; damage < 5; ++damage) {
      int exact = 0, wrongWhole = 0, under = 0, misplaced = 0, runs = 0;
      double seconds = 0;
      for (int k = 0; k < keys; ++k) {
        Random random{static_cast<std::uint64_t>(kind * 1000 + damage * 100 + k + 1)};
        const std::uint32_t key = random.Next() * 2654435761u + static_cast<std::uint32_t>(k);
        const Bytes plain =
            MakeKind(kind, random, lengths[static_cast<std::size_t>(k) % std::size(lengths)]);
        Bytes cipher = Encipher(plain, key);
        // Where each damage lies in the damaged file.
        std::vector<std::size_t> harmed;
        for (int d = 1; d <= 3; ++d) {
          if (damage == d || damage == 4) {
            const std::size_t at = Harm(cipher, d, random);
            for (std::size_t& before : harmed) {
              before += d == 3 && before >= at ? 1 : 0;
              before -= d == 2 && before > at ? 1 : 0;
            }
            harmed.push_back(at);
          }
        }
        std::string places;
        for (const std::size_t at : harmed) {
          places += " " + std::to_string(at);
        }
        // SHARE_KEY=k: that key's run only, with its findings.
        const char* const only = std::getenv("SHARE_KEY");
        if (only != nullptr && std::strtoul(only, nullptr, 10) != key) {
          continue;
        }
        const auto start = std::chrono::steady_clock::now();
        const repair::RescueResult result = repair::RepairBytesub(
            repair::RepairTransfer(cipher, keysearch::CipherFormat::Bytesub), key);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
        const bool same = result.Plain == plain;
        std::size_t differ = 0;
        for (std::size_t at = 0; at < std::min(plain.size(), result.Plain.size()); ++at) {
          differ += plain[at] != result.Plain[at] ? 1u : 0u;
        }
        differ += plain.size() > result.Plain.size() + result.Lost
                      ? plain.size() - result.Plain.size() - result.Lost
                      : 0;
        exact += same ? 1 : 0;
        wrongWhole += !same && result.Whole() ? 1 : 0;
        // Or a wrong byte that no finding calls uncertain (for a run whose
        // plain file has the right length: a shorter one is reported lost).
        bool unreported = false;
        if (!same && result.Plain.size() == plain.size()) {
          std::vector<bool> doubted(plain.size(), false);
          for (const repair::Finding& finding : result.Findings) {
            const bool stretch = finding.Kind == repair::FindingKind::StretchUncertain ||
                                 finding.Kind == repair::FindingKind::RestUncertain;
            const bool guess =
                finding.Count > 0 && (finding.Kind == repair::FindingKind::ByteLost ||
                                      finding.Kind == repair::FindingKind::ByteChanged);
            if (stretch || guess) {
              for (std::uint64_t at = finding.Plain.First;
                   at < std::min<std::uint64_t>(finding.Plain.End, plain.size()); ++at) {
                doubted[at] = true;
              }
            }
          }
          for (std::size_t at = 0; at < plain.size(); ++at) {
            unreported = unreported || (plain[at] != result.Plain[at] && !doubted[at]);
          }
        }
        under += !same && (differ > result.Uncertain || unreported) ? 1 : 0;
        // A repair of a byte more than 2 bytes from every damage.
        bool astray = false;
        for (const repair::Finding& finding : result.Findings) {
          if (finding.Kind == repair::FindingKind::ByteChanged ||
              finding.Kind == repair::FindingKind::ByteLost ||
              finding.Kind == repair::FindingKind::ByteExtra) {
            astray = astray || std::none_of(harmed.begin(), harmed.end(), [&](std::size_t at) {
                       return finding.Damaged.First + 2 >= at && finding.Damaged.First <= at + 2;
                     });
          }
        }
        misplaced += astray ? 1 : 0;
        if (std::getenv("SHARE_VERBOSE") != nullptr && (!same || !result.Whole())) {
          std::fprintf(stderr, "%s, %s, key %u, %zu bytes, damage at%s: %s, %zu differ%s%s\n",
                       KindNames[kind], DamageNames[damage], key, plain.size(), places.c_str(),
                       repair::DescribeSummary(result).c_str(), differ,
                       astray ? ", repaired undamaged" : "",
                       unreported ? ", wrong bytes unreported" : "");
        }
        if (only != nullptr) {
          std::fprintf(stderr, "damage at%s\n", places.c_str());
          for (const repair::Finding& finding : result.Findings) {
            std::fprintf(stderr, "  %s\n", repair::DescribeFinding(finding).c_str());
          }
          std::size_t first = 0;
          while (first < std::min(plain.size(), result.Plain.size()) &&
                 plain[first] == result.Plain[first]) {
            ++first;
          }
          std::fprintf(stderr, "first wrong plain byte: %zu\n", first);
          // SHARE_DUMP=PREFIX: the plain file and the repair's, as PREFIX.plain and PREFIX.out.
          if (const char* const dump = std::getenv("SHARE_DUMP")) {
            for (const auto& [suffix, bytes] :
                 {std::pair{".plain", &plain}, std::pair{".out", &result.Plain}}) {
              if (std::FILE* const file = std::fopen((std::string(dump) + suffix).c_str(), "wb")) {
                std::fwrite(bytes->data(), 1, bytes->size(), file);
                std::fclose(file);
              }
            }
          }
        }
      }
      std::printf("| %s | %s | %d/%d | %d | %d | %d | %.2f |\n", KindNames[kind],
                  DamageNames[damage], exact, runs, wrongWhole, under, misplaced, seconds);
      allSeconds += seconds;
      if (damage > 0) {
        allExact += exact;
        allRuns += runs;
        allWrongWhole += wrongWhole;
        allUnder += under;
        allMisplaced += misplaced;
      }
    }
  }
  std::printf("\ndamaged: %d/%d exact (%.1f %%), %d whole but wrong, %d under-reported, %d "
              "repaired undamaged; %.1f s in all\n",
              allExact, allRuns, 100.0 * allExact / allRuns, allWrongWhole, allUnder, allMisplaced,
              allSeconds);
  return 0;
}
