// The page's rules, as the C++ decides them for findkey and the programs:
// the same WebAssembly module as the workers run, here on the page's own
// thread, and the calls into it. The key field, the known-bytes field, the
// build's keys, the plan of a search's pieces and the ranking of its
// candidates are all the C++'s.

let rules = null; // the module, once LoadRules has it

// The module's bytes, which its glue holds as a data: URL. Handed over,
// they spare the glue its fetch of that URL, which the page's policy
// refuses (connect-src 'none') before the glue falls back to decoding it.
function ReadModuleBytes() {
  const glue = document.getElementById("module-glue").textContent;
  const found = /"data:application\/octet-stream;base64,([A-Za-z0-9+/=]+)"/.exec(glue);
  return found ? Uint8Array.from(atob(found[1]), (c) => c.charCodeAt(0)) : undefined;
}

// CreateFilterModule is the glue's, a classic script of the page before
// the page's module.
export async function LoadRules() {
  rules = await globalThis.CreateFilterModule({ wasmBinary: ReadModuleBytes() });
  return rules;
}

// Calls `call` with the text's UTF-8 bytes in the module's memory and their
// count.
function WithText(text, call) {
  const bytes = new TextEncoder().encode(text);
  const at = rules._malloc(bytes.length + 1);
  if (at === 0) {
    throw new Error("not enough memory");
  }
  try {
    rules.HEAPU8.set(bytes, at);
    return call(at, bytes.length);
  } finally {
    rules._free(at);
  }
}

// The zero-ended UTF-8 text at `at` in a module's memory.
function ReadModuleText(module, at) {
  let end = at;
  while (module.HEAPU8[end] !== 0) {
    ++end;
  }
  return new TextDecoder().decode(module.HEAPU8.subarray(at, end));
}

export const CanSearch = () => typeof rules._CreateSearch === "function";
export const DefaultKey = () => rules._BuildDefaultKey() >>> 0;
// The bytes of a file that identification and the search look at; none
// without the search library.
export const SampleLimit = () => (CanSearch() ? rules._SearchSampleLimit() : 0);
export const CandidateLimit = () => rules._SearchCandidateLimit();

// Reads the key field as "/k" reads its number: { key, isDefault } with the
// key's 32-bit pattern, or { problem }. An empty field is the build's
// default key.
export function ReadKeyText(text) {
  const problem = WithText(text, (at, length) => ReadModuleText(rules, rules._DescribeKeyField(at, length)));
  if (problem !== "") {
    return { problem };
  }
  return { key: WithText(text, (at, length) => rules._ReadKeyField(at, length)) >>> 0, isDefault: text === "" };
}

// The known-bytes field, with findkey's --known-text escapes: why it is not
// well-formed, or "".
export function DescribeKnownText(text) {
  return WithText(text, (at, length) => ReadModuleText(rules, rules._DescribeKnownField(at, length)));
}

const ProgramNumber = (program) => (program === "bytesub" ? 1 : 0);

// The keys a search tests first: [{ key, isDefault, keyClass, note }], the
// note in findkey's words for a candidate of that class.
export function BuildKeys(program) {
  const keys = [];
  for (let index = 0; index < rules._BuildKeyCount(); ++index) {
    keys.push({
      key: rules._BuildKeyValue(index) >>> 0,
      isDefault: rules._BuildKeyIsDefault(index) !== 0,
      keyClass: rules._BuildKeyClass(index, ProgramNumber(program)) >>> 0,
      note: ReadModuleText(rules, rules._BuildKeyNote(index)),
    });
  }
  return keys;
}

// Why no key fits the known bytes, in findkey's words.
export const DescribeNoFit = (everyClassSearched) => ReadModuleText(rules, rules._NoFitReason(1, everyClassSearched ? 1 : 0));

// The range fields, "From key" and "To key", as findkey's --from and --to
// take them: { ranges: [{ first, end }], classes, said } with the classes
// to search and the part in words, or { problem, firstWrong, lastWrong }.
export function ReadKeyPart(program, firstText, lastText) {
  const read = WithText(firstText, (firstAt, firstLength) =>
    WithText(lastText, (lastAt, lastLength) => rules._ReadKeyPart(ProgramNumber(program), firstAt, firstLength, lastAt, lastLength)));
  if (read === 0) {
    throw new Error("not enough memory");
  }
  try {
    const problem = ReadModuleText(rules, rules._KeyPartProblem(read));
    if (problem !== "") {
      return { problem, firstWrong: rules._KeyPartFirstWrong(read) !== 0, lastWrong: rules._KeyPartLastWrong(read) !== 0 };
    }
    const ranges = [];
    for (let index = 0; index < rules._KeyPartRangeCount(read); ++index) {
      ranges.push({ first: rules._KeyPartRangeFirst(read, index) >>> 0, end: rules._KeyPartRangeEnd(read, index) >>> 0 });
    }
    return { ranges, classes: rules._KeyPartClasses(read), said: ReadModuleText(rules, rules._KeyPartSaid(read)) };
  } finally {
    rules._DeleteKeyPart(read);
  }
}

// The suggestion for a file from its first bytes (`sample`, all of it when
// `whole`) and its name: { program, task, text }, `program` null and `task`
// ("encipher", "decipher" or "repair") undefined when none is suggested.
export function AdviseFile(sample, whole, name) {
  const at = rules._malloc(Math.max(sample.length, 1));
  if (at === 0) {
    throw new Error("not enough memory");
  }
  try {
    rules.HEAPU8.set(sample, at);
    const advice = WithText(name, (nameAt, nameLength) => rules._AdviseFile(at, sample.length, whole ? 1 : 0, nameAt, nameLength));
    if (advice === 0) {
      throw new Error("not enough memory");
    }
    try {
      const program = rules._AdvisedProgram(advice);
      const direction = rules._AdvisedDirection(advice);
      return {
        program: program === 0 ? "bitshuf" : program === 1 ? "bytesub" : null,
        task: ["encipher", "decipher", "repair"][direction],
        text: ReadModuleText(rules, rules._AdviceText(advice)),
      };
    } finally {
      rules._DeleteAdvice(advice);
    }
  } finally {
    rules._free(at);
  }
}

// The key of a candidate class that a search of a bitshuf sample starting
// with block `firstBlock` (from 0) found, as rescue takes it.
export const KeyOfSampleClass = (keyClass, firstBlock) => rules._FindKeyOfSampleClass(keyClass >>> 0, firstBlock) >>> 0;

// The pieces of a search of the classes first..end-1 on `workers` workers,
// as findkey cuts them for its threads: [{ first, end }].
export function PlanPieces(program, first, end, workers) {
  const plan = rules._PlanSearch(ProgramNumber(program), first >>> 0, end >>> 0, workers);
  if (plan === 0) {
    throw new Error("not enough memory");
  }
  try {
    const pieces = [];
    for (let index = 0; index < rules._PlanPieceCount(plan); ++index) {
      pieces.push({ first: rules._PlanPieceFirst(plan, index) >>> 0, end: rules._PlanPieceEnd(plan, index) >>> 0 });
    }
    return pieces;
  } finally {
    rules._DeletePlan(plan);
  }
}

// The best candidates of a search, ranked and merged as findkey merges
// them; Delete when done.
export class CandidateList {
  constructor(limit) {
    this.List = rules._CreateCandidateList(limit);
    if (this.List === 0) {
      throw new Error("not enough memory");
    }
  }

  // Offers the candidates { keyClass, score, preview }; true when the list
  // changed.
  Offer(candidates) {
    let changed = false;
    for (const candidate of candidates) {
      const at = rules._malloc(Math.max(candidate.preview.length, 1));
      if (at === 0) {
        throw new Error("not enough memory");
      }
      try {
        rules.HEAPU8.set(candidate.preview, at);
        changed = rules._OfferCandidate(this.List, candidate.keyClass >>> 0, candidate.score, at, candidate.preview.length) !== 0 || changed;
      } finally {
        rules._free(at);
      }
    }
    return changed;
  }

  // Best first: [{ keyClass, score, shown }], `shown` the plain bytes as
  // findkey prints them.
  Listed() {
    const listed = [];
    for (let index = 0; index < rules._ListedCount(this.List); ++index) {
      listed.push({
        keyClass: rules._ListedClass(this.List, index) >>> 0,
        score: rules._ListedScore(this.List, index),
        shown: ReadModuleText(rules, rules._ListedPreview(this.List, index)),
      });
    }
    return listed;
  }

  Delete() {
    rules._DeleteCandidateList(this.List);
    this.List = 0;
  }
}
