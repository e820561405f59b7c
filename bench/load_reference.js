// The reference for loading a session record file: what a short script does with the same file.
// Reads it whole, parses every non-blank line as JSON and collects the fenced code blocks of every
// assistant reply with one regular expression; prints the counts.
//   node bench/load_reference.js FILE
"use strict";
const fs = require("fs");

const fence = /```[^\n]*\n[\s\S]*?```/g;
const text = fs.readFileSync(process.argv[2], "utf8");
const records = [];
const blocks = [];
for (const line of text.split("\n")) {
  if (line.trim() === "") continue;
  const record = JSON.parse(line);
  records.push(record);
  if (record.role === "assistant" && typeof record.content === "string") {
    for (const match of record.content.matchAll(fence)) blocks.push(match[0]);
  }
}
console.log(`${records.length} messages, ${blocks.length} code blocks`);
