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
    while (done < file.size && !stopped) {
      const piece = new Uint8Array(await file.slice(done, done + pieceSize).arrayBuffer());
      if (piece.length === 0) {
        throw new Error("the file could not be read to its end");
      }
      wasm.HEAPU8.set(piece, wasm._JobInput(job));
      stopped = wasm._RunPiece(job, piece.length) !== 0;
      takeOutput();
      done += piece.length;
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
      read: done,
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

const handlers = {
  run: RunJob,
  identify: async () => ({ bitshuf: false, reason: "no identification yet" }),
  hello: async () => {
    const wasm = await modulePromise;
    return { defaultKey: wasm._BuildDefaultKey() >>> 0 };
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
