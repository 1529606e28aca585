// Puts the page together as one self-contained index.html: the style, the
// page's module (its parts in order), the WebAssembly glue, which holds the
// module itself and runs on the page too, and worker.js, which follows the
// glue in the workers' source, go inline, and the
// Content-Security-Policy allows exactly these by their hashes. A page of one
// file opens from disk, where a browser loads neither a separate .wasm file
// nor a worker script, and it allows no network request of any kind.
//
//   node build_page.mjs SOURCE_DIR GLUE_JS OUTPUT_HTML
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";

const [sourceDir, gluePath, outputPath] = process.argv.slice(2);
if (!outputPath) {
  console.error("usage: node build_page.mjs SOURCE_DIR GLUE_JS OUTPUT_HTML");
  process.exit(2);
}

const read = (name) => readFileSync(join(sourceDir, name), "utf8");
const hash = (text) => `'sha256-${createHash("sha256").update(text, "utf8").digest("base64")}'`;

// Inline text must not end its element early.
function checkInline(name, text, closing) {
  if (text.toLowerCase().includes(closing)) {
    console.error(`build_page: ${name} holds "${closing}", which would end its element`);
    process.exit(1);
  }
  return text;
}

const style = checkInline("style.css", read("style.css"), "</style");
// The page's parts, in the order page.js names; it comes last and starts
// the page.
const pageParts = ["page_rules.js", "page_workers.js", "page_job.js", "page_search.js", "page.js"];
const pageScript = checkInline("the page's script", pageParts.map(read).join("\n"), "</script");
// The module's glue runs on the page, for its rules, and begins the
// workers' source, with worker.js after it.
const glue = checkInline("the module's glue", readFileSync(gluePath, "utf8"), "</script");
const workerSource = checkInline("worker.js", read("worker.js"), "</script");

const policy = [
  "default-src 'none'",
  `script-src ${hash(pageScript)} ${hash(glue)} 'wasm-unsafe-eval'`,
  `style-src ${hash(style)}`,
  "worker-src blob:",
  "img-src data:",
  "connect-src 'none'",
  "form-action 'none'",
  "base-uri 'none'",
].join("; ");

const fill = {
  "@@POLICY@@": policy,
  "@@STYLE@@": style,
  "@@PAGE_SCRIPT@@": pageScript,
  "@@MODULE_GLUE@@": glue,
  "@@WORKER_SOURCE@@": workerSource,
};
let html = read("index.html");
for (const [mark, text] of Object.entries(fill)) {
  const parts = html.split(mark);
  if (parts.length !== 2) {
    console.error(`build_page: index.html must hold ${mark} exactly once`);
    process.exit(1);
  }
  html = parts[0] + text + parts[1];
}
mkdirSync(dirname(outputPath), { recursive: true });
writeFileSync(outputPath, html);
