// The page's workers: the ciphers and the search run in Web Workers
// (worker.js, with the WebAssembly glue before it), started from the
// sources that the page holds, so that the page opens from disk and still
// makes no request. Each answers one request at a time; a request is
// { type, ... } and its answer the worker's result or a failure.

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

class WorkerHand {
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

function TakeWorker() {
  const hand = spareHand ?? new WorkerHand();
  spareHand = null;
  return hand;
}

function MakeSpareWorker() {
  spareHand ??= new WorkerHand();
}
