// The page's choices and fields: the program and the direction chosen, the
// key field and the range fields checked as typed by the C++'s rules, and
// the buttons as the state allows them.
import { ReadKeyPart, ReadKeyText } from "./page_rules.js";
import { byId, state } from "./page_state.js";

export function ChosenProgram() {
  return document.querySelector('input[name="program"]:checked').value;
}

// "encipher", "decipher" or "repair".
export function ChosenTask() {
  return document.querySelector('input[name="direction"]:checked').value;
}

export function ChosenDecipher() {
  return ChosenTask() === "decipher";
}

export function Choose(name, value) {
  const input = document.querySelector(`input[name="${name}"][value="${value}"]`);
  if (input) {
    input.checked = true;
  }
}

export function CheckKey() {
  const input = byId("key-input");
  if (state.defaultKey === null) {
    return { problem: "" }; // the rules are not there yet: nothing runs
  }
  const read = ReadKeyText(input.value);
  byId("key-message").textContent = read.problem ?? "";
  input.setAttribute("aria-invalid", read.problem ? "true" : "false");
  return read;
}

// The range fields as findkey's --from and --to take them, each marked when
// it is wrong, and the part they give said beside them.
export function CheckKeyPart() {
  const first = byId("range-first");
  const last = byId("range-end");
  const part = ReadKeyPart(ChosenProgram(), first.value, last.value);
  first.setAttribute("aria-invalid", part.firstWrong ? "true" : "false");
  last.setAttribute("aria-invalid", part.lastWrong ? "true" : "false");
  byId("range-note").textContent = part.problem ?? `The search tries ${part.said}.`;
  byId("range-note").className = part.problem ? "problem" : "help";
  return part;
}

export function UpdateControls() {
  const busy = state.running !== null;
  const keyFine = !CheckKey().problem;
  byId("run-button").textContent = { encipher: "Encipher", decipher: "Decipher", repair: "Repair" }[ChosenTask()];
  byId("run-button").disabled = busy || !state.file || !keyFine || state.defaultKey === null;
  byId("cancel-button").disabled = !busy;
  const searching = state.searching !== null;
  byId("search-button").disabled = searching || !state.file || !state.canSearch;
  byId("search-cancel-button").disabled = !searching;
  if (state.canSearch) {
    CheckKeyPart(); // the part's classes depend on the program
  }
}
