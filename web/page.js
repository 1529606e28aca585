// The page: the file, the choices and the key, and the workers that do the
// work, in modules that import what they use. build_page.mjs puts them
// together into one script of the page, from this one, which starts it.
import { ChosenTask, UpdateControls } from "./page_controls.js";
import { CancelJob, RunJob, SetUpFileChoice } from "./page_job.js";
import { RunRepair } from "./page_repair.js";
import { CanSearch, DefaultKey, LoadRules } from "./page_rules.js";
import { CancelSearch, SetUpSearch } from "./page_search.js";
import { byId, SayError, state } from "./page_state.js";
import { MakeSpareWorker } from "./page_workers.js";

// The run button's work: enciphering, deciphering or repairing.
const RunChosen = () => (ChosenTask() === "repair" ? RunRepair() : RunJob());

async function Start() {
  SetUpFileChoice();
  for (const input of document.querySelectorAll('input[name="program"], input[name="direction"]')) {
    input.addEventListener("change", UpdateControls);
  }
  byId("key-input").addEventListener("input", UpdateControls);
  byId("key-shown").addEventListener("change", (event) => {
    byId("key-input").type = event.target.checked ? "text" : "password";
  });
  byId("run-button").addEventListener("click", RunChosen);
  byId("cancel-button").addEventListener("click", CancelJob);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      CancelJob();
      CancelSearch();
    }
  });
  byId("key-input").addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !byId("run-button").disabled) {
      RunChosen();
    }
  });
  SetUpSearch();
  try {
    await LoadRules();
    state.defaultKey = DefaultKey();
    state.canSearch = CanSearch();
    if (!state.canSearch) {
      byId("search-status").textContent = "This build of the page has no key search.";
    }
    byId("default-key-note").textContent = `Left empty, the key is this build's default key, ${state.defaultKey}.`;
    MakeSpareWorker();
    document.body.dataset.search = state.canSearch ? "yes" : "no";
    document.body.dataset.ready = "true";
  } catch (error) {
    // The smallest module with a SIMD instruction.
    const simdProbe = Uint8Array.of(0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0,
      10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11);
    const why = typeof WebAssembly === "object" && !WebAssembly.validate(simdProbe)
      ? "it lacks WebAssembly SIMD, which this build of the page needs. A newer browser has it."
      : SayError(error);
    byId("file-info").textContent = `The page cannot work in this browser: ${why}`;
  }
  UpdateControls();
}

Start();
