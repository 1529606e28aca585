// The page: the file, the choices and the key, and the workers that do the
// work. Its parts, put together in this order into one script: the rules
// from the C++ (page_rules.js), the workers and their messages
// (page_workers.js), the job view (page_job.js), the search view
// (page_search.js), and here what they share and the start.

// An error's message as the end of a sentence.
function SayError(error) {
  const text = String(error?.message || "unknown failure").trim();
  return /[.!?]$/.test(text) ? text : `${text}.`;
}

// A phrase of the C++'s, as the programs print it after their name, at the
// start of a sentence.
const StartSentence = (phrase) => `${phrase.charAt(0).toUpperCase()}${phrase.slice(1)}`;

const byId = (id) => document.getElementById(id);
const numberFormat = new Intl.NumberFormat("en");
const FormatBytes = (count) => `${numberFormat.format(count)} byte${count === 1 ? "" : "s"}`;
const megabyteFormat = new Intl.NumberFormat("en", { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const FormatMegabytes = (count) => `${megabyteFormat.format(count / 1e6)} MB`;

const state = {
  file: null,
  defaultKey: null,
  running: null, // the WorkerHand of the job under way
  searching: null, // the search under way: { file, hands, cancelled }
  outputUrl: null,
  canSearch: false,
};

function ChosenProgram() {
  return document.querySelector('input[name="program"]:checked').value;
}

function ChosenDecipher() {
  return document.querySelector('input[name="direction"]:checked').value === "decipher";
}

function Choose(name, value) {
  const input = document.querySelector(`input[name="${name}"][value="${value}"]`);
  if (input) {
    input.checked = true;
  }
}

function CheckKey() {
  const input = byId("key-input");
  if (state.defaultKey === null) {
    return { problem: "" }; // the rules are not there yet: nothing runs
  }
  const read = ReadKeyText(input.value);
  byId("key-message").textContent = read.problem ?? "";
  input.setAttribute("aria-invalid", read.problem ? "true" : "false");
  return read;
}

function UpdateControls() {
  const busy = state.running !== null;
  const keyFine = !CheckKey().problem;
  byId("run-button").textContent = ChosenDecipher() ? "Decipher" : "Encipher";
  byId("run-button").disabled = busy || !state.file || !keyFine || state.defaultKey === null;
  byId("cancel-button").disabled = !busy;
  const searching = state.searching !== null;
  byId("search-button").disabled = searching || !state.file || !state.canSearch;
  byId("search-cancel-button").disabled = !searching;
  if (state.canSearch) {
    CheckKeyPart(); // the part's classes depend on the program
  }
}

function SetParagraphs(container, lines) {
  container.replaceChildren();
  for (const [kind, text] of lines) {
    const p = document.createElement("p");
    p.className = kind;
    p.textContent = text;
    container.append(p);
  }
}

// ---- start

async function Start() {
  SetUpFileChoice();
  for (const input of document.querySelectorAll('input[name="program"], input[name="direction"]')) {
    input.addEventListener("change", UpdateControls);
  }
  byId("key-input").addEventListener("input", UpdateControls);
  byId("key-shown").addEventListener("change", (event) => {
    byId("key-input").type = event.target.checked ? "text" : "password";
  });
  byId("run-button").addEventListener("click", RunJob);
  byId("cancel-button").addEventListener("click", CancelJob);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      CancelJob();
      CancelSearch();
    }
  });
  byId("key-input").addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !byId("run-button").disabled) {
      RunJob();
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
