#!/usr/bin/env node
// A parent of the monitor: starts it and prints each list of recording applications as it
// comes. The monitor ends when this parent does (its stdin, our pipe, closes).
// Usage: parent.js [PROGRAM]    PROGRAM: the monitor, by default audio-input-monitor on PATH
"use strict";
const { spawn } = require("node:child_process");
const readline = require("node:readline");

const program = process.argv[2] || "audio-input-monitor";
const monitor = spawn(program, { stdio: ["pipe", "pipe", "ignore"] });
readline.createInterface({ input: monitor.stdout })
  .on("line", (line) => console.log("recording now:", JSON.parse(line).inputs));
