// The page's worker: runs the C++ ciphers (compiled to WebAssembly, in the
// glue just before this script) over a file a piece at a time, so that the
// page stays responsive and the memory stays small whatever the file. The
// page ends a worker to cancel it.
"use strict";

const modulePromise = CreateFilterModule();

// Flags of JobFlags, as web_api.cpp sets them.
const FlagUndecipherable = 1;
const FlagCutInsideBlock = 2;
const FlagCountClosedEnd = 4;
const FlagIrregularBlock = 8;

// Enciphers or deciphers `file`; the output goes back as one Blob with what
// went wrong, if anything.
async function RunJob(request) {
  const wasm = await modulePromise;
  const program = request.program === "bytesub" ? 1 : 0;
  const job = wasm._CreateJob(program, request.decipher ? 1 : 0, request.key >>> 0);
  if (job === 0) {
    throw new Error("not enough memory for the job");
  }
  try {
    const pieceSize = wasm._JobPieceSize();
    const file = request.file;
    const parts = [];
    const takeOutput = () => {
      const size = wasm._JobOutputSize(job);
      if (size > 0) {
        const at = wasm._JobOutput(job);
        parts.push(wasm.HEAPU8.slice(at, at + size));
      }
    };
    let done = 0;
    let stopped = false;
    let lastReport = 0;
    let cipherMilliseconds = 0; // in the C++ code alone, for the benchmark
    // The browser reads the next few pieces while these are worked on.
    const readSize = 4 * pieceSize;
    const readAt = (at) => (at < file.size ? file.slice(at, at + readSize).arrayBuffer() : null);
    let nextRead = readAt(0);
    while (nextRead && !stopped) {
      const bytes = new Uint8Array(await nextRead);
      if (bytes.length === 0) {
        throw new Error("the file could not be read to its end");
      }
      nextRead = readAt(done + bytes.length);
      // `done` counts the bytes worked on: at a stop, fewer than were read.
      for (let at = 0; at < bytes.length && !stopped; at += pieceSize) {
        const piece = bytes.subarray(at, at + pieceSize);
        wasm.HEAPU8.set(piece, wasm._JobInput(job));
        const cipherStart = performance.now();
        stopped = wasm._RunPiece(job, piece.length) !== 0;
        cipherMilliseconds += performance.now() - cipherStart;
        takeOutput();
        done += piece.length;
      }
      const now = performance.now();
      if (now - lastReport > 50) {
        postMessage({ type: "progress", done, total: file.size });
        lastReport = now;
      }
    }
    wasm._FinishJob(job);
    takeOutput();
    const flags = wasm._JobFlags(job);
    return {
      output: new Blob(parts, { type: "application/octet-stream" }),
      // At a block that cannot be deciphered, the bytes up to its end.
      read: (flags & FlagUndecipherable) !== 0 ? Math.min(done, wasm._JobBadBlock(job) * 512) : done,
      cipherSeconds: cipherMilliseconds / 1000,
      blocks: wasm._JobBlocks(job),
      undecipherable: (flags & FlagUndecipherable) !== 0,
      badBlock: wasm._JobBadBlock(job),
      cutInsideBlock: (flags & FlagCutInsideBlock) !== 0,
      countClosedEnd: (flags & FlagCountClosedEnd) !== 0,
      irregular: (flags & FlagIrregularBlock) !== 0,
      firstIrregular: wasm._JobFirstIrregular(job),
      irregulars: wasm._JobIrregulars(job),
    };
  } finally {
    wasm._DeleteJob(job);
  }
}

// Copies `bytes` into the module's memory; the caller frees it.
function CopyIn(wasm, bytes) {
  const at = wasm._malloc(Math.max(bytes.length, 1));
  if (at === 0) {
    throw new Error("not enough memory");
  }
  wasm.HEAPU8.set(bytes, at);
  return at;
}

function ReadText(wasm, at) {
  let end = at;
  while (wasm.HEAPU8[end] !== 0) {
    ++end;
  }
  return new TextDecoder().decode(wasm.HEAPU8.subarray(at, end));
}

// findkey's verdicts, in the order of findkey::Verdict.
const Verdicts = ["empty", "bitshuf", "noise", "plain", "undecided"];

async function Identify(request) {
  const wasm = await modulePromise;
  if (typeof wasm._IdentifySample !== "function") {
    return { verdict: null, reason: "" };
  }
  const sample = CopyIn(wasm, request.sample);
  const room = 1024;
  const reason = wasm._malloc(room);
  try {
    const kind = wasm._IdentifySample(sample, request.sample.length, request.whole ? 1 : 0, reason, room);
    return { verdict: Verdicts[kind] ?? null, reason: ReadText(wasm, reason) };
  } finally {
    wasm._free(reason);
    wasm._free(sample);
  }
}

// One search per worker, opened once and then handed ranges.
let search = 0;

async function OpenSearch(request) {
  const wasm = await modulePromise;
  if (search !== 0) {
    wasm._DeleteSearch(search);
    search = 0;
  }
  const program = request.program === "bytesub" ? 1 : 0;
  const sample = CopyIn(wasm, request.sample);
  const known = CopyIn(wasm, request.known);
  try {
    search = wasm._CreateSearch(sample, request.sample.length, request.whole ? 1 : 0, program, known,
      request.known.length, request.knownOffset, request.limit);
  } finally {
    wasm._free(known);
    wasm._free(sample);
  }
  if (search === 0) {
    throw new Error("not enough memory for the search");
  }
  return {
    problem: ReadText(wasm, wasm._SearchProblem(search)),
    certain: wasm._SearchCertain(search) !== 0,
    classes: wasm._CountKeyClasses(program) >>> 0,
    pieceSize: wasm._SearchPieceSize() >>> 0,
  };
}

function TakeCandidates(wasm, count) {
  const found = [];
  for (let index = 0; index < count; ++index) {
    const at = wasm._CandidatePreview(search, index);
    const length = wasm._CandidatePreviewLength(search, index);
    found.push({
      keyClass: wasm._CandidateClass(search, index) >>> 0,
      score: wasm._CandidateScore(search, index),
      preview: wasm.HEAPU8.slice(at, at + length),
    });
  }
  return found;
}

async function SearchRange(request) {
  const wasm = await modulePromise;
  const count = wasm._SearchRange(search, request.first >>> 0, request.end >>> 0);
  return TakeCandidates(wasm, count);
}

async function TestClasses(request) {
  const wasm = await modulePromise;
  const found = [];
  for (const keyClass of request.classes) {
    if (wasm._TestClass(search, keyClass >>> 0) !== 0) {
      found.push(...TakeCandidates(wasm, 1));
    }
  }
  return found;
}

const handlers = {
  run: RunJob,
  identify: Identify,
  "open-search": OpenSearch,
  "search-range": SearchRange,
  "test-classes": TestClasses,
  hello: async () => {
    const wasm = await modulePromise;
    return {
      defaultKey: wasm._BuildDefaultKey() >>> 0,
      fallbackKey: wasm._BuildFallbackKey() >>> 0,
      canSearch: typeof wasm._CreateSearch === "function",
      sampleLimit: typeof wasm._SearchSampleLimit === "function" ? wasm._SearchSampleLimit() : 65536,
    };
  },
};

onmessage = async (event) => {
  const request = event.data;
  try {
    const result = await handlers[request.type](request);
    postMessage({ type: "done", id: request.id, result });
  } catch (error) {
    postMessage({ type: "failed", id: request.id, message: String(error && error.message) });
  }
};
