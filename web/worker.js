// The page's worker: runs the C++ ciphers (compiled to WebAssembly, in the
// glue just before this script) over a file a piece at a time, so that the
// page stays responsive and the memory stays small whatever the file, and
// the search over the ranges it is handed, and rescue's repairs, which
// read the file twice and hold a window of it, as does the sample of a
// damaged file for a key search. What the job, the search and the repair tell comes
// from the C++ as it is. The page ends a worker to cancel it.
"use strict";

const modulePromise = CreateFilterModule();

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
    // The output goes into Blobs as it comes, straight from the module's
    // memory, and the worker holds no copy of it: the browser keeps a
    // Blob's bytes out of the page's memory, on disk when they are many.
    const parts = [];
    const takeOutput = () => {
      const size = wasm._JobOutputSize(job);
      if (size > 0) {
        const at = wasm._JobOutput(job);
        parts.push(new Blob([wasm.HEAPU8.subarray(at, at + size)]));
      }
    };
    let done = 0;
    let stopped = false;
    let lastReport = 0;
    let cipherMilliseconds = 0; // in the C++ code alone, for the benchmark
    // The file is read a piece at a time into two buffers of the worker's
    // own, in turn: the browser reads the next piece while this one is
    // worked on, and reading makes no garbage for the collector to find.
    const reader = file.stream().getReader({ mode: "byob" });
    let spare = new ArrayBuffer(pieceSize);
    let pending = FillPiece(reader, new ArrayBuffer(pieceSize));
    let read = 0;
    try {
      while (!stopped) {
        const { buffer, count } = await pending;
        if (count === 0) {
          break;
        }
        read += count;
        pending = FillPiece(reader, spare);
        wasm.HEAPU8.set(new Uint8Array(buffer, 0, count), wasm._JobInput(job));
        const cipherStart = performance.now();
        stopped = wasm._RunPiece(job, count) !== 0;
        cipherMilliseconds += performance.now() - cipherStart;
        takeOutput();
        // `done` counts the bytes worked on: at a stop, fewer than were read.
        done += count;
        spare = buffer;
        const now = performance.now();
        if (now - lastReport > 50) {
          postMessage({ type: "progress", done, total: file.size });
          lastReport = now;
        }
      }
    } finally {
      pending.catch(() => {});
      reader.cancel().catch(() => {});
    }
    if (!stopped && read !== file.size) {
      throw new Error("the file could not be read to its end");
    }
    wasm._FinishJob(job);
    takeOutput();
    return {
      output: new Blob(parts, { type: "application/octet-stream" }),
      read: done,
      cipherSeconds: cipherMilliseconds / 1000,
      blocks: wasm._JobBlocks(job),
      blockSize: wasm._JobBlockSize(),
      findings: ReadFindings(wasm, job),
      leftOver: wasm._JobLeftOver(job),
    };
  } finally {
    wasm._DeleteJob(job);
  }
}

// What deciphering bitshuf found wrong, in bitshuf's words: [{ kind, text,
// warns }].
function ReadFindings(wasm, job) {
  const findings = [];
  for (let index = 0; index < wasm._JobFindingCount(job); ++index) {
    findings.push({
      kind: ReadText(wasm, wasm._JobFindingKind(job, index)),
      text: ReadText(wasm, wasm._JobFindingText(job, index)),
      warns: wasm._JobFindingWarns(job, index) !== 0,
    });
  }
  return findings;
}

// Reads up to a whole `buffer` from `reader`: { buffer, count }, with
// `buffer` the same memory as given, and a count of 0 at the end.
async function FillPiece(reader, buffer) {
  let count = 0;
  while (count < buffer.byteLength) {
    const { value, done } = await reader.read(new Uint8Array(buffer, count, buffer.byteLength - count));
    if (value) {
      buffer = value.buffer;
      count += value.byteLength;
    }
    if (done) {
      break;
    }
  }
  return { buffer, count };
}

// Hands `file` to the module a piece at a time through one buffer of the
// worker's: each piece is put at `at`, room for `pieceSize` bytes, and
// `take(count)` called; `report(done)` now and then.
async function HandInPieces(wasm, file, at, pieceSize, take, report) {
  const reader = file.stream().getReader({ mode: "byob" });
  let buffer = new ArrayBuffer(pieceSize);
  let done = 0;
  let lastReport = 0;
  try {
    for (;;) {
      const piece = await FillPiece(reader, buffer);
      if (piece.count === 0) {
        break;
      }
      if (done + piece.count > file.size) {
        throw new Error("the file grew while it was read");
      }
      wasm.HEAPU8.set(new Uint8Array(piece.buffer, 0, piece.count), at);
      take(piece.count);
      done += piece.count;
      buffer = piece.buffer;
      const now = performance.now();
      if (now - lastReport > 50) {
        report(done);
        lastReport = now;
      }
    }
  } finally {
    reader.cancel().catch(() => {});
  }
  if (done !== file.size) {
    throw new Error("the file could not be read to its end");
  }
}

// The browser's reads of a Blob a MiB around the bytes asked for, the last
// kept: each read costs about a millisecond, whatever its size, and the
// repair asks for 64 KiB at most at a time, mostly just after the last.
// They are read as a string of one char a byte, copied into a buffer kept:
// an ArrayBuffer read waits for the collector, which in a worker busy in
// the module lets 120 to 150 MB of them gather over 200 MB read, where the
// strings' 200 MB grew the tab by 7 MB (at 0.65 s more for the copying).
class ReadAround {
  static Size = 1 << 20;

  constructor(reader) {
    this.Reader = reader;
    this.Blob = null;
    this.At = 0;
    this.Length = 0;
    this.Bytes = new Uint8Array(ReadAround.Size);
  }

  // Bytes offset..offset+count-1 of `blob`.
  Read(blob, offset, count) {
    if (blob !== this.Blob || offset < this.At || offset + count > this.At + this.Length) {
      const start = offset - (offset % ReadAround.Size);
      const end = Math.min(blob.size, Math.max(offset + count, start + ReadAround.Size));
      this.Blob = null; // until the read is whole
      const text = this.Reader.readAsBinaryString(blob.slice(start, end));
      if (offset + count > start + text.length) {
        throw new Error(`${text.length} bytes came of ${end - start}`);
      }
      if (text.length > this.Bytes.length) {
        this.Bytes = new Uint8Array(text.length);
      }
      const bytes = this.Bytes;
      for (let index = 0; index < text.length; ++index) {
        bytes[index] = text.charCodeAt(index);
      }
      this.Blob = blob;
      this.At = start;
      this.Length = text.length;
    }
    return this.Bytes.subarray(offset - this.At, offset - this.At + count);
  }
}

// The files of a repair, which the module reads and writes synchronously
// through its repairFiles while it works (web_repair.cpp): the chosen
// `file`, read again where the repair needs it, and the plain bytes, each
// piece the module appends a Blob of its own at once, so that the worker
// keeps no copy of them, read back from those Blobs. Report(written), once
// set, now and then: the plain bytes written so far, the one measure of a
// repair's progress that only goes forwards (bytesub's reads go over the
// file more than once). Each call gives 1, or 0 when the browser refused,
// and Check() then throws why.
class RepairFiles {
  constructor(wasm, file) {
    this.Wasm = wasm;
    this.File = file;
    this.Report = null;
    const reader = new FileReaderSync();
    this.FileReads = new ReadAround(reader);
    this.PlainReads = new ReadAround(reader);
    this.Parts = [];
    this.PartEnds = []; // the plain offset after each part, ascending
    this.LastReport = 0;
    this.Problem = null;
    this.Milliseconds = 0; // in these calls, for the benchmark
  }

  // What the browser refused to do, in its own words, then `why`.
  Refuse(what, error, why = "") {
    this.Problem ??= `the browser refused to ${what} (${error && error.name ? `${error.name}: ` : ""}${error && error.message})${why}`;
    return 0;
  }

  // The calls the module makes, timed.
  Timed(call) {
    const started = performance.now();
    const done = call();
    this.Milliseconds += performance.now() - started;
    return done;
  }

  ReadDamaged(offset, count, at) {
    return this.Timed(() => this.CopyDamaged(offset, count, at));
  }

  AppendPlain(at, count) {
    return this.Timed(() => this.KeepPlain(at, count));
  }

  ReadPlain(offset, count, at) {
    return this.Timed(() => this.CopyPlain(offset, count, at));
  }

  CopyDamaged(offset, count, at) {
    try {
      this.Wasm.HEAPU8.set(this.FileReads.Read(this.File, offset, count), at);
    } catch (error) {
      return this.Refuse("read the chosen file again", error, ": it may have been changed or moved since it was chosen");
    }
    return 1;
  }

  KeepPlain(at, count) {
    try {
      this.Parts.push(new Blob([this.Wasm.HEAPU8.subarray(at, at + count)]));
    } catch (error) {
      return this.Refuse("keep the plain bytes for the download", error);
    }
    this.PartEnds.push(this.Size() + count);
    const now = performance.now();
    if (this.Report !== null && now - this.LastReport > 50) {
      this.Report(this.Size());
      this.LastReport = now;
    }
    return 1;
  }

  CopyPlain(offset, count, at) {
    try {
      // The first part that ends past `offset`, then each in turn.
      let low = 0;
      let high = this.PartEnds.length;
      while (low < high) {
        const middle = (low + high) >>> 1;
        if (this.PartEnds[middle] <= offset) {
          low = middle + 1;
        } else {
          high = middle;
        }
      }
      for (let index = low; count > 0; ++index) {
        if (index >= this.Parts.length) {
          throw new Error("past the plain bytes written");
        }
        const start = this.PartEnds[index] - this.Parts[index].size;
        const length = Math.min(count, this.PartEnds[index] - offset);
        this.Wasm.HEAPU8.set(this.PlainReads.Read(this.Parts[index], offset - start, length), at);
        offset += length;
        at += length;
        count -= length;
      }
    } catch (error) {
      return this.Refuse("read the plain bytes back from the download", error);
    }
    return 1;
  }

  Size() {
    return this.PartEnds.length === 0 ? 0 : this.PartEnds[this.PartEnds.length - 1];
  }

  // Throws what the browser refused, if it did.
  Check() {
    if (this.Problem !== null) {
      throw new Error(this.Problem);
    }
  }
}

// Repairs `file` under `key` as rescue does: the report's lines, whether
// the whole plain file came back, and the plain file as a Blob. The module
// holds a window of the file: it is read twice, first to tell the transfer's
// damage, then to repair it, and again where the repair needs it (bytesub's,
// at the end); the plain bytes go into the Blob's parts as they come.
async function RunRepair(request) {
  const wasm = await modulePromise;
  const file = request.file;
  const repair = wasm._CreateWindowRepair(request.program === "bytesub" ? 1 : 0, request.key >>> 0);
  if (repair === 0) {
    throw new Error("not enough memory for a repair");
  }
  const files = new RepairFiles(wasm, file);
  wasm.repairFiles = files;
  try {
    const input = wasm._WindowRepairInput(repair);
    const pieceSize = wasm._WindowPieceSize();
    await HandInPieces(wasm, file, input, pieceSize, (count) => wasm._CountWindowPiece(repair, count),
      (done) => postMessage({ type: "progress", step: "reading", done, total: file.size }));
    let repairMilliseconds = 0; // in the C++ code alone, for the benchmark
    await HandInPieces(wasm, file, input, pieceSize, (count) => {
      const started = performance.now();
      wasm._RepairWindowPiece(repair, count);
      repairMilliseconds += performance.now() - started;
      files.Check();
    }, (done) => postMessage({ type: "progress", step: "repairing", done, total: file.size }));
    postMessage({ type: "progress", step: "repairing", done: file.size, total: file.size });
    // bytesub's repair runs here, reading the file again.
    files.Report = (done) => postMessage({ type: "progress", step: "writing", done, total: file.size });
    const started = performance.now();
    const verdict = wasm._FinishWindowRepair(repair);
    repairMilliseconds += performance.now() - started;
    files.Check();
    if (verdict < 0) {
      throw new Error("the repair could not read or write its files");
    }
    const lines = [];
    for (let index = 0; index < wasm._WindowRepairLineCount(repair); ++index) {
      lines.push(ReadText(wasm, wasm._WindowRepairLine(repair, index)));
    }
    const output = new Blob(files.Parts, { type: "application/octet-stream" });
    // The module's memory at its largest, and the seconds the repair spent
    // in the files' calls, for the benchmark.
    return {
      whole: verdict === 1,
      lines,
      output,
      repairSeconds: repairMilliseconds / 1000,
      filesSeconds: files.Milliseconds / 1000,
      moduleBytes: wasm.HEAPU8.length,
    };
  } finally {
    wasm.repairFiles = null;
    wasm._DeleteWindowRepair(repair);
  }
}

// The sample a key search for the repair of `file` reads, with the
// transfer's damage undone, as rescue searches it: { sample, whole,
// firstBlock, takesKnown }. The file is read twice, as for the repair.
async function FindRepairSample(request) {
  const wasm = await modulePromise;
  const file = request.file;
  const job = wasm._CreateSampleJob(request.program === "bytesub" ? 1 : 0);
  if (job === 0) {
    throw new Error("not enough memory to read the file");
  }
  try {
    const input = wasm._SampleJobInput(job);
    const pieceSize = wasm._WindowPieceSize();
    const report = (share) => (done) =>
      postMessage({ type: "progress", step: "reading", done: share * done, total: file.size });
    await HandInPieces(wasm, file, input, pieceSize, (count) => wasm._CountSamplePiece(job, count), report(0.5));
    await HandInPieces(wasm, file, input, pieceSize, (count) => wasm._TakeSamplePiece(job, count),
      (done) => report(0.5)(file.size + done));
    wasm._FinishSampleJob(job);
    const at = wasm._SampleJobBytes(job);
    return {
      sample: wasm.HEAPU8.slice(at, at + wasm._SampleJobSize(job)),
      whole: wasm._SampleJobWhole(job) !== 0,
      firstBlock: wasm._SampleJobFirstBlock(job),
      takesKnown: wasm._SampleJobTakesKnown(job) !== 0,
    };
  } finally {
    wasm._DeleteSampleJob(job);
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
  const knownBytes = new TextEncoder().encode(request.known);
  const known = CopyIn(wasm, knownBytes);
  try {
    search = wasm._CreateSearch(sample, request.sample.length, request.whole ? 1 : 0, program, known,
      knownBytes.length, request.limit);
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
  return { candidates: TakeCandidates(wasm, count), fits: wasm._SearchRangeFits(search) };
}

async function JudgeAnswer(request) {
  const wasm = await modulePromise;
  const certain = wasm._JudgeSearchAnswer(search, request.fits, request.searched) !== 0;
  return { certain, text: ReadText(wasm, wasm._SearchAnswerText(search)) };
}

async function TestBuildKeys(request) {
  const wasm = await modulePromise;
  const count = wasm._TestBuildKeys(search, request.first >>> 0, request.end >>> 0);
  return TakeCandidates(wasm, count);
}

const handlers = {
  run: RunJob,
  repair: RunRepair,
  "repair-sample": FindRepairSample,
  "open-search": OpenSearch,
  "search-range": SearchRange,
  "test-build-keys": TestBuildKeys,
  "judge-answer": JudgeAnswer,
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
