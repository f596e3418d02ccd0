// Test harness for the end-to-end tests: runs the real server binary on a
// free loopback port against the local store and stops it afterwards.
//
//   const server = await startServer();   // waits for "Server is listening"
//   await fetch(`${server.url}/`);
//   await server.stop();
//
// TESSARY_BINARY names the binary (default build-test/tessary in the
// repository); the VELMO_* variables name the store, with the same
// development defaults as scripts/store.sh.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const repoDir = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");

export const READY_TEXT = "Server is listening";

export function binaryPath() {
  // Resolved now: the server runs in a directory of its own.
  return process.env.TESSARY_BINARY ? resolve(process.env.TESSARY_BINARY) : join(repoDir, "build-test", "tessary");
}

// Why the server cannot run, or "" when it can (for node:test's skip).
export function skipReason() {
  const bin = binaryPath();
  return existsSync(bin) ? "" : `server binary not found at ${bin}: build it first (scripts/test.sh does)`;
}

export function storeEnv() {
  const pick = (name, fallback) => process.env[name] || fallback;
  return {
    VELMO_HOST: pick("VELMO_HOST", "127.0.0.1:7480"),
    VELMO_ACCESS_KEY: pick("VELMO_ACCESS_KEY", "tessary-dev-access"),
    VELMO_SECRET_KEY: pick("VELMO_SECRET_KEY", "tessary-dev-secret"),
    VELMO_BUCKET: pick("VELMO_BUCKET", "tessary"),
  };
}

// The store keys in the headers the admin routes read.
export function adminHeaders() {
  const store = storeEnv();
  return { "x-velmo-access-key": store.VELMO_ACCESS_KEY, "x-velmo-secret-key": store.VELMO_SECRET_KEY };
}

// A new token from POST /admin/token (as issued, without "hf_").
export async function createToken(serverUrl) {
  const res = await fetch(`${serverUrl}/admin/token`, { method: "POST", headers: adminHeaders() });
  if (res.status !== 201) throw new Error(`POST /admin/token answered ${res.status}: ${await res.text()}`);
  return (await res.json()).token;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolvePort, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolvePort(port));
    });
  });
}

const running = new Set();

// Kill whatever is left when the test process ends, so that a failed test
// leaves no server behind.
process.on("exit", () => {
  for (const child of running) killGroup(child, "SIGKILL");
});

function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // Already gone.
  }
}

// Starts the server with extra environment variables and arguments and
// waits until it is listening. Resolves to
//   { url, port, pid, output(), waitFor(text, ms), stop() }.
// Rejects (with the server's output) when it exits or times out first.
export async function startServer({ env = {}, args = [], timeoutMs = 30000 } = {}) {
  const port = await freePort();
  // The server reads ".env" from its working directory: give it an empty
  // one so that a developer's file does not leak into the tests.
  const workDir = mkdtempSync(join(tmpdir(), "tessary-e2e-"));
  const child = spawn(binaryPath(), args, {
    cwd: workDir,
    // TESSARY_ENDPOINT matches the port, so links the server hands out
    // (next pages, upload actions) lead back to it.
    env: {
      ...process.env,
      ...storeEnv(),
      TESSARY_PORT: String(port),
      TESSARY_ENDPOINT: `http://127.0.0.1:${port}`,
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true, // own process group: stop() also reaches anything it starts
  });
  running.add(child);

  let output = "";
  const waiters = new Set();
  const notify = () => {
    for (const w of waiters) w();
  };
  const onData = (chunk) => {
    output += chunk.toString("utf8");
    notify();
  };
  child.stdout.on("data", onData);
  child.stderr.on("data", onData);

  let exit = null;
  const exited = new Promise((resolveExit) => {
    child.on("exit", (code, signal) => {
      exit = { code, signal };
      running.delete(child);
      notify();
      resolveExit(exit);
    });
    child.on("error", (err) => {
      exit = { code: null, signal: null, error: err };
      running.delete(child);
      notify();
      resolveExit(exit);
    });
  });

  const describeExit = () =>
    exit.error ? `failed to start: ${exit.error.message}` : `exited (code ${exit.code}, signal ${exit.signal})`;

  // Resolves once `text` appears in the output from byte `from` on.
  const waitFor = (text, ms = timeoutMs, from = 0) =>
    new Promise((resolveWait, reject) => {
      let timer = null;
      const check = () => {
        if (output.indexOf(text, from) !== -1) return done(resolveWait);
        if (exit) return done(reject, new Error(`server ${describeExit()} before "${text}"; output:\n${output}`));
      };
      const done = (fn, arg) => {
        clearTimeout(timer);
        waiters.delete(check);
        fn(arg);
      };
      timer = setTimeout(
        () => done(reject, new Error(`timeout after ${ms} ms waiting for "${text}"; output:\n${output}`)),
        ms,
      );
      waiters.add(check);
      check();
    });

  const stop = async (graceMs = 5000) => {
    if (!exit) {
      killGroup(child, "SIGTERM");
      const timer = setTimeout(() => killGroup(child, "SIGKILL"), graceMs);
      await exited;
      clearTimeout(timer);
    }
    killGroup(child, "SIGKILL"); // anything the server left in its group
    rmSync(workDir, { recursive: true, force: true });
    return exit;
  };

  try {
    await waitFor(READY_TEXT);
  } catch (err) {
    await stop();
    throw err;
  }

  return {
    url: `http://127.0.0.1:${port}`,
    port,
    pid: child.pid,
    output: () => output,
    waitFor,
    stop,
  };
}
