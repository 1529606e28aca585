// The page's workers: the ciphers and the search run in Web Workers
// (worker.js, with the WebAssembly glue before it), started from the
// sources that the page holds, so that the page opens from disk and still
// makes no request. Each answers one request at a time; a request is
// { type, ... } and its answer the worker's result or a failure. The
// requests are made here alone: a job's on one worker, a search's on a
// crew of them.

// The worker's source: the module's glue, a script of the page, then
// worker.js. Made on first use.
let workerUrl = null;

function WorkerSourceUrl() {
  if (workerUrl === null) {
    const source = `${document.getElementById("module-glue").textContent}\n${document.getElementById("worker-source").textContent}`;
    workerUrl = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
    document.getElementById("worker-source").remove();
  }
  return workerUrl;
}

export class WorkerHand {
  constructor() {
    this.Worker = new Worker(WorkerSourceUrl());
    this.Pending = new Map();
    this.NextId = 1;
    this.OnProgress = null;
    this.Worker.onmessage = (event) => {
      const message = event.data;
      if (message.type === "progress") {
        this.OnProgress?.(message);
        return;
      }
      const pending = this.Pending.get(message.id);
      this.Pending.delete(message.id);
      if (message.type === "done") {
        pending?.resolve(message.result);
      } else {
        pending?.reject(new Error(message.message));
      }
    };
    this.Worker.onerror = (event) => {
      event.preventDefault();
      this.Fail(new Error(event.message || "the worker stopped"));
    };
  }

  Ask(request, transfer = []) {
    const id = this.NextId++;
    return new Promise((resolve, reject) => {
      this.Pending.set(id, { resolve, reject });
      this.Worker.postMessage({ ...request, id }, transfer);
    });
  }

  // Enciphers or deciphers { file, program, decipher, key }: the output
  // as a Blob, and what the job found, as worker.js tells it.
  RunJob(job) {
    return this.Ask({ type: "run", ...job });
  }

  // Repairs { file, program, key } as rescue does: { whole, lines, output,
  // repairSeconds, filesSeconds, moduleBytes }, as worker.js tells it.
  RunRepair(job) {
    return this.Ask({ type: "repair", ...job });
  }

  // The sample a key search for the repair of { file, program } reads:
  // { sample, whole, firstBlock, takesKnown }.
  FindRepairSample(job) {
    return this.Ask({ type: "repair-sample", ...job });
  }

  Fail(error) {
    for (const pending of this.Pending.values()) {
      pending.reject(error);
    }
    this.Pending.clear();
  }

  // Ends the worker at once, in the middle of a piece too.
  End() {
    this.Worker.terminate();
    this.Fail(Object.assign(new Error("cancelled"), { cancelled: true }));
  }
}

// A worker made ahead, its module already compiled when a job starts.
let spareHand = null;

export function TakeWorker() {
  const hand = spareHand ?? new WorkerHand();
  spareHand = null;
  return hand;
}

export function MakeSpareWorker() {
  spareHand ??= new WorkerHand();
}

// The workers of one search: each opens the search over the same sample,
// then takes pieces of the key classes, one at a time, while any is left.
export class SearchCrew {
  constructor(count) {
    this.Hands = Array.from({ length: count }, () => new WorkerHand());
  }

  get Count() {
    return this.Hands.length;
  }

  // Opens the search of { sample, whole, program, known, limit } on every
  // worker: { problem, certain, classes }, as the C++ judged the sample.
  async Open(query) {
    const opened = await Promise.all(this.Hands.map((hand) => hand.Ask({ type: "open-search", ...query })));
    return opened[0];
  }

  // The candidates among the build's keys in the classes first..end-1.
  TestBuildKeys({ first, end }) {
    return this.Hands[0].Ask({ type: "test-build-keys", first, end });
  }

  // Searches the pieces [{ first, end }], each on whichever worker is free;
  // `took(piece, found)` gets each piece's { candidates, fits } as it comes,
  // and may throw to stop the crew.
  async SearchPieces(pieces, took) {
    let next = 0;
    const work = async (hand) => {
      while (next < pieces.length) {
        const piece = pieces[next++];
        took(piece, await hand.Ask({ type: "search-range", first: piece.first, end: piece.end }));
      }
    };
    await Promise.all(this.Hands.map(work));
  }

  // How sure the answer of `fits` fitting classes of `searched` is, in
  // findkey's words: { certain, text }.
  JudgeAnswer(fits, searched) {
    return this.Hands[0].Ask({ type: "judge-answer", fits, searched });
  }

  End() {
    for (const hand of this.Hands) {
      hand.End();
    }
  }
}
