// The fake upstream hub (the fake_hub binary) for the end-to-end tests: the
// public Hub's answers for configured repositories, on a free loopback port.
//
//   const hub = await startFakeHub({ config: { repos: [{ id: "acme/demo", files: [...] }] } });
//   const server = await startServer({ env: { TESSARY_UPSTREAM_ENDPOINT: hub.url } });
//   await hub.command("unreachable on");    // see tests/support/fake_hub_main.cpp
//   await hub.stop();
//
// TESSARY_FAKE_HUB names the binary (default build-test/tests/fake_hub in
// the repository).
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

import { repoDir } from "./harness.mjs";

const running = new Set();

// A failed test must leave no fake behind.
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

export function fakeHubPath() {
  return process.env.TESSARY_FAKE_HUB
    ? resolve(process.env.TESSARY_FAKE_HUB)
    : join(repoDir, "build-test", "tests", "fake_hub");
}

// Why the fake cannot run, or "" when it can (for node:test's skip).
export function fakeHubSkipReason() {
  const bin = fakeHubPath();
  return existsSync(bin) ? "" : `fake hub binary not found at ${bin}: build the target fake_hub first`;
}

// Starts the fake with a configuration object (the JSON form of
// fake_hub --config) and/or extra arguments. Resolves to
//   { url, command(line) -> answer line, stop() }.
export async function startFakeHub({ config, args = [], timeoutMs = 10000 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "tessary-fakehub-"));
  const allArgs = [...args];
  if (config) {
    const file = join(dir, "config.json");
    writeFileSync(file, JSON.stringify(config));
    allArgs.unshift("--config", file);
  }
  const child = spawn(fakeHubPath(), allArgs, { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk.toString("utf8")));
  running.add(child);
  const exited = new Promise((resolveExit) =>
    child.on("exit", (code) => {
      running.delete(child);
      resolveExit(code);
    }),
  );

  // Output lines: the URL first, then one answer per command.
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const early = [];
  lines.on("line", (line) => (waiting.length ? waiting.shift()(line) : early.push(line)));
  const nextLine = (ms) =>
    new Promise((resolveLine, reject) => {
      if (early.length) return resolveLine(early.shift());
      const timer = setTimeout(() => reject(new Error(`fake hub: no answer in ${ms} ms; stderr:\n${stderr}`)), ms);
      waiting.push((line) => {
        clearTimeout(timer);
        resolveLine(line);
      });
    });

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      await exited;
    }
    rmSync(dir, { recursive: true, force: true });
  };

  let url;
  try {
    url = await Promise.race([
      nextLine(timeoutMs),
      exited.then((code) => {
        throw new Error(`fake hub exited (${code}) before it listened; stderr:\n${stderr}`);
      }),
    ]);
  } catch (err) {
    await stop();
    throw err;
  }
  // Commands run one at a time, so answers pair up with their commands.
  let queue = Promise.resolve();
  const command = (line) => {
    const answer = queue.then(() => {
      child.stdin.write(line + "\n");
      return nextLine(timeoutMs);
    });
    queue = answer.catch(() => {});
    return answer;
  };
  return { url, command, stop };
}
