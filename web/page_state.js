// What the page's modules share: the page's state, its elements by id, and
// how it writes numbers, sizes, errors and the C++'s phrases as sentences.

// The one state of the page; the modules change its fields, never the
// object itself.
export const state = {
  file: null,
  defaultKey: null,
  running: null, // the WorkerHand of the job under way
  searching: null, // the search under way: { file, crew, cancelled, focus }
  outputUrl: null,
  canSearch: false,
};

export const byId = (id) => document.getElementById(id);

const numberFormat = new Intl.NumberFormat("en");
export const FormatNumber = (count) => numberFormat.format(count);
export const FormatBytes = (count) => `${FormatNumber(count)} byte${count === 1 ? "" : "s"}`;
const megabyteFormat = new Intl.NumberFormat("en", { minimumFractionDigits: 1, maximumFractionDigits: 1 });
export const FormatMegabytes = (count) => `${megabyteFormat.format(count / 1e6)} MB`;

// An error's message as the end of a sentence.
export function SayError(error) {
  const text = String(error?.message || "unknown failure").trim();
  return /[.!?]$/.test(text) ? text : `${text}.`;
}

// A phrase of the C++'s, as the programs print it after their name, at the
// start of a sentence.
export const StartSentence = (phrase) => `${phrase.charAt(0).toUpperCase()}${phrase.slice(1)}`;

// Fills `container` with [class, text] lines, a paragraph each.
export function SetParagraphs(container, lines) {
  container.replaceChildren();
  for (const [kind, text] of lines) {
    const p = document.createElement("p");
    p.className = kind;
    p.textContent = text;
    container.append(p);
  }
}
