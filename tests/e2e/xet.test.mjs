// Xet with the Hub's JavaScript client: it offers "xet" in the LFS batch,
// uploads xorbs and a shard to the server's CAS API, and reads files back
// through the reconstruction route; a plain client gets the same bytes by
// the ordinary redirect. A second file that differs from the first in 1% of
// its bytes adds only a small fraction of new xorb bytes to the bucket.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { after, before, describe, test } from "node:test";

import { createRepo, downloadFile, uploadFiles } from "@huggingface/hub";

import { createToken, skipReason, startServer } from "./harness.mjs";
import { listObjects, removePrefix } from "./store.mjs";

const skip = skipReason() || false;
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const MiB = 1024 * 1024;

// `bytes` with `fraction` of it replaced by random runs in `places`
// scattered places after its first MiB.
function changed(bytes, fraction, places) {
  const out = Buffer.from(bytes);
  const run = Math.floor((bytes.length * fraction) / places);
  const step = Math.floor((bytes.length - MiB - run) / places);
  for (let i = 0; i < places; i++) randomBytes(run).copy(out, MiB + i * step);
  return out;
}

describe("Xet with the Hub client", { skip }, () => {
  const prefix = `e2e-xet-${randomBytes(4).toString("hex")}`;
  const repo = { type: "model", name: "e2e/xet" };
  const small = randomBytes(3000);
  const large = randomBytes(40 * MiB);
  let server;
  let accessToken;
  let hubUrl;

  // The client's requests, for telling which transfer it used.
  const calls = [];
  const recording = async (input, init) => {
    const res = await fetch(input, init);
    calls.push(`${init?.method ?? "GET"} ${typeof input === "string" ? input : input.url} ${res.status}`);
    return res;
  };
  const xorbBytes = async () =>
    (await listObjects(`${prefix}/xet/xorbs/`)).reduce((n, o) => n + o.size, 0);

  before(async () => {
    server = await startServer({ env: { VELMO_PREFIX: prefix, TESSARY_UPSTREAM_ENDPOINT: "http://127.0.0.1:9" } });
    hubUrl = server.url;
    accessToken = `hf_${await createToken(server.url)}`;
    await createRepo({ repo, accessToken, hubUrl });
  });
  after(async () => {
    await server?.stop();
    await removePrefix(prefix);
  });

  test("uploadFiles sends a small and a 40 MiB file through Xet", async () => {
    const out = await uploadFiles({
      repo,
      accessToken,
      hubUrl,
      fetch: recording,
      files: [
        { path: "small.bin", content: new Blob([small]) },
        { path: "large.bin", content: new Blob([large]) },
      ],
    });
    assert.match(out.commit.oid, /^[0-9a-f]{40}$/);
    assert.ok(calls.some((c) => c.startsWith(`POST ${hubUrl}/cas/v1/xorbs/default/`) && c.endsWith(" 200")), calls.join("\n"));
    assert.ok(calls.some((c) => c === `POST ${hubUrl}/cas/v1/shards 200`), calls.join("\n"));
    // Nothing went the LFS way.
    assert.ok(!calls.some((c) => c.includes("/api/lfs/") || c.includes("X-Amz")), calls.join("\n"));
    const stored = await xorbBytes();
    assert.ok(stored >= large.length && stored < large.length + MiB, `xorb bytes ${stored}`);
  });

  test("downloadFile reads them back through Xet", async () => {
    for (const [path, bytes] of [
      ["small.bin", small],
      ["large.bin", large],
    ]) {
      const blob = await downloadFile({ repo, path, accessToken, hubUrl });
      assert.equal(blob.constructor.name, "XetBlob", path);
      assert.equal(sha256(Buffer.from(await blob.arrayBuffer())), sha256(bytes), path);
      // A slice reads a range through the reconstruction route.
      const part = Buffer.from(await blob.slice(1000, 2500).arrayBuffer());
      assert.equal(sha256(part), sha256(bytes.subarray(1000, 2500)), `${path} slice`);
    }
  });

  test("a plain client gets the same bytes by redirect", async () => {
    for (const [path, bytes] of [
      ["small.bin", small],
      ["large.bin", large],
    ]) {
      const plain = await downloadFile({ repo, path, accessToken, hubUrl, xet: false });
      assert.equal(sha256(Buffer.from(await plain.arrayBuffer())), sha256(bytes), path);
    }
    // Once the file is written whole, resolve answers the store's URL.
    const deadline = Date.now() + 60000;
    let res;
    for (;;) {
      res = await fetch(`${hubUrl}/e2e/xet/resolve/main/large.bin`, {
        headers: { Authorization: `Bearer ${accessToken}` },
        redirect: "manual",
      });
      if (res.status === 302 || Date.now() > deadline) break;
      await res.arrayBuffer();
      await new Promise((r) => setTimeout(r, 250));
    }
    assert.equal(res.status, 302);
    const body = Buffer.from(await (await fetch(res.headers.get("location"))).arrayBuffer());
    assert.equal(sha256(body), sha256(large));
  });

  test("a copy with 1% changed stores few new xorb bytes", async () => {
    const before = await xorbBytes();
    const second = changed(large, 0.01, 16);
    calls.length = 0;
    await uploadFiles({
      repo,
      accessToken,
      hubUrl,
      fetch: recording,
      files: [{ path: "large-v2.bin", content: new Blob([second]) }],
    });
    assert.ok(calls.some((c) => c.includes("/cas/v1/chunks/default/") && c.endsWith(" 200")), calls.join("\n"));
    const added = (await xorbBytes()) - before;
    console.log(`xet dedup: ${added} new xorb bytes for a ${second.length}-byte copy with 1% changed ` +
      `(${((100 * added) / second.length).toFixed(1)}%)`);
    assert.ok(added < second.length * 0.1, `${added} new bytes`);
    const back = await downloadFile({ repo, path: "large-v2.bin", accessToken, hubUrl });
    assert.equal(sha256(Buffer.from(await back.arrayBuffer())), sha256(second));
  });
});
