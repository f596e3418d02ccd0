// A thousand clients at once, each on a connection of its own, on the two
// routes every client calls first: whoami and a download of a stored file.
// Every request must be answered correctly, and the connections' threads
// must go once the clients do. (Memory under load is measured by
// bench/server_bench on the release build: the sanitizers' allocator keeps
// freed memory in quarantine, so resident size says little here.)
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { Agent, request } from "node:http";
import { after, before, describe, test } from "node:test";

import { createRepo, uploadFiles } from "@huggingface/hub";

import { createToken, skipReason, startServer } from "./harness.mjs";
import { removePrefix } from "./store.mjs";

const skip = skipReason() || false;
const CLIENTS = 1000;

describe("a thousand concurrent clients", { skip }, () => {
  const prefix = `e2e-load-${randomBytes(4).toString("hex")}`;
  const repo = { type: "model", name: "load/demo" };
  let server;
  let accessToken;
  // One connection per request: a thousand sockets open at once.
  const agent = new Agent({ keepAlive: true, maxSockets: CLIENTS });

  // One request on the agent: resolves to { status, headers }.
  function send(path, method) {
    return new Promise((resolveSend, reject) => {
      const req = request(
        `${server.url}${path}`,
        { method, agent, headers: { Authorization: `Bearer ${accessToken}` } },
        (res) => {
          res.resume();
          res.on("end", () => resolveSend({ status: res.statusCode, headers: res.headers }));
          res.on("error", reject);
        },
      );
      req.on("error", reject);
      req.end();
    });
  }

  before(async () => {
    server = await startServer({
      env: {
        VELMO_PREFIX: prefix,
        TESSARY_UPSTREAM_ENDPOINT: "http://127.0.0.1:9",
        // Every client comes from 127.0.0.1: the per-address limit would
        // refuse most of them, and this test is about the global one.
        TESSARY_MAX_CONNECTIONS_PER_ADDRESS: "0",
        // In the sanitizer build, a thousand connection threads each with a
        // fake stack for use-after-return checks cost a third of this
        // test's time; this test is about concurrency, the others keep the
        // check.
        ASAN_OPTIONS: [process.env.ASAN_OPTIONS, "detect_stack_use_after_return=0"].filter(Boolean).join(":"),
      },
    });
    accessToken = `hf_${await createToken(server.url)}`;
    await createRepo({ repo, accessToken, hubUrl: server.url });
    await uploadFiles({
      repo,
      accessToken,
      hubUrl: server.url,
      files: [{ path: "config.json", content: new Blob(['{"load":true}']) }],
    });
  });
  after(async () => {
    agent.destroy();
    await server?.stop();
    await removePrefix(prefix);
  });

  async function burst(path, method, check) {
    const answers = await Promise.allSettled(Array.from({ length: CLIENTS }, () => send(path, method)));
    const failures = answers.filter((a) => a.status === "rejected" || !check(a.value));
    const sample = failures[0] && (failures[0].reason?.code || failures[0].reason || failures[0].value?.status);
    assert.equal(failures.length, 0, `${failures.length} of ${CLIENTS} failed, e.g. ${sample}`);
  }

  test("whoami and resolve answer every client", async () => {
    await burst("/api/whoami-v2", "GET", (res) => res.status === 200);
    await burst("/load/demo/resolve/main/config.json", "HEAD", (res) => res.status === 200);
    await burst(
      "/load/demo/resolve/main/config.json",
      "GET",
      (res) => res.status === 302 && (res.headers.location || "").includes("X-Amz-Signature="),
    );
    // Every connection was served and closed again: the server is back to
    // a handful of threads (one per connection while it is open).
    agent.destroy();
    let threads = Infinity;
    for (let i = 0; i < 100 && threads > 64; i++) {
      threads = Number(readFileSync(`/proc/${server.pid}/status`, "utf8").match(/^Threads:\s+(\d+)/m)[1]);
      if (threads > 64) await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(threads <= 64, `${threads} threads left after the clients went`);
  });
});
