// The mirror with the Hub's JavaScript client, through the server against
// the fake upstream hub: a gated repository mirrored with the server's own
// upstream token, its files read by a token and refused to nobody; and the
// stream mode, where a file not copied yet comes through the server (the
// upstream redirects it Xet-style) while it is copied, whole and right.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { after, before, describe, test } from "node:test";

import { downloadFile, fileDownloadInfo } from "@huggingface/hub";

import { fakeHubSkipReason, startFakeHub } from "./fakehub.mjs";
import { createToken, skipReason, startServer } from "./harness.mjs";

const skip = skipReason() || fakeHubSkipReason() || false;
const UPSTREAM_TOKEN = "hf_upstream_e2e_secret";
const SIZE = 3 * 1024 * 1024 + 7;

const sha256 = async (blob) => createHash("sha256").update(Buffer.from(await blob.arrayBuffer())).digest("hex");

describe("the mirror with the Hub client", { skip }, () => {
  let hub;
  let server;
  let accessToken;
  let expected;

  before(async () => {
    hub = await startFakeHub({
      config: {
        redirect: "xet",
        token: UPSTREAM_TOKEN,
        repos: [
          {
            id: "acme/gated",
            gated: true,
            files: [
              { path: "config.json", text: '{"model_type":"llama"}' },
              { path: "model.safetensors", lfs: true, size: SIZE, seed: 31 },
            ],
          },
        ],
      },
    });
    // The bytes the fake serves, read from it directly with the token.
    const direct = await downloadFile({
      repo: { type: "model", name: "acme/gated" },
      path: "model.safetensors",
      hubUrl: hub.url,
      accessToken: UPSTREAM_TOKEN,
    });
    expected = await sha256(direct);
    server = await startServer({
      env: {
        TESSARY_UPSTREAM_ENDPOINT: hub.url,
        TESSARY_UPSTREAM_TOKEN: UPSTREAM_TOKEN,
        TESSARY_MIRROR_MISS: "stream",
        TESSARY_ANONYMOUS_READ: "public",
        VELMO_PREFIX: `e2e-mirror-${randomBytes(4).toString("hex")}`,
      },
    });
    accessToken = `hf_${await createToken(server.url)}`;
  });
  after(async () => {
    await server?.stop();
    await hub?.stop();
  });

  test("a gated file streams through the server to a token, never to nobody", async () => {
    const repo = { type: "model", name: "acme/gated" };
    const hubUrl = server.url;
    const info = await fileDownloadInfo({ repo, path: "model.safetensors", hubUrl, accessToken });
    assert.equal(info.size, SIZE);
    assert.ok(!info.url.startsWith(hub.url), `sent upstream: ${info.url}`);
    const blob = await downloadFile({ repo, path: "model.safetensors", hubUrl, accessToken });
    assert.equal(blob.size, SIZE);
    assert.equal(await sha256(blob), expected);
    // Once copied (the server says so in its log), from the store: the
    // same bytes.
    for (let i = 0; i < 100 && !server.output().includes("mirror: copied "); i++) await new Promise((r) => setTimeout(r, 100));
    assert.ok(server.output().includes("sha256 verified"), "the copy was not stored");
    assert.equal(await sha256(await downloadFile({ repo, path: "model.safetensors", hubUrl, accessToken })), expected);
    assert.ok(!server.output().includes(UPSTREAM_TOKEN), "the upstream token was logged");

    await assert.rejects(downloadFile({ repo, path: "config.json", hubUrl }), (err) => {
      assert.match(String(err.message ?? err), /gated|401/i);
      return true;
    });
  });
});
