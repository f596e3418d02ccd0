// Describing, listing and browsing a mirrored repository with the Hub's
// JavaScript client, through the server against the fake upstream hub:
// modelInfo (revision HEAD), listFiles across the upstream's pages (the
// server points the next-page links at itself), pathsInfo with the client's
// JSON body, and listModels once the description is stored.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, describe, test } from "node:test";

import { listFiles, listModels, modelInfo, pathsInfo } from "@huggingface/hub";

import { fakeHubSkipReason, startFakeHub } from "./fakehub.mjs";
import { createToken, skipReason, startServer } from "./harness.mjs";

const skip = skipReason() || fakeHubSkipReason() || false;
const repo = { type: "model", name: "acme/demo" };

describe("metadata of a mirrored repository with the Hub client", { skip }, () => {
  let hub;
  let server;
  let accessToken;

  before(async () => {
    hub = await startFakeHub({
      config: {
        treePageSize: 2,
        repos: [
          {
            id: "acme/demo",
            files: [
              { path: "config.json", text: '{"model_type":"bert"}' },
              { path: "weights/model.bin", lfs: true, size: 4096, seed: 11 },
              { path: "weights/extra.bin", lfs: true, size: 1000, seed: 12 },
              { path: "README.md", text: "# demo" },
            ],
          },
        ],
      },
    });
    server = await startServer({
      env: {
        TESSARY_UPSTREAM_ENDPOINT: hub.url,
        VELMO_PREFIX: `e2e-metadata-${randomBytes(4).toString("hex")}`,
      },
    });
    accessToken = `hf_${await createToken(server.url)}`;
  });
  after(async () => {
    await server?.stop();
    await hub?.stop();
  });

  test("modelInfo, paged listFiles and pathsInfo", async () => {
    const hubUrl = server.url;
    const info = await modelInfo({ name: "acme/demo", hubUrl, accessToken });
    assert.equal(info.name, "acme/demo");
    assert.ok(!Number.isNaN(info.updatedAt.getTime()));

    // The same listing as the upstream hub gives directly, across its pages.
    const list = async (url, token) => {
      const out = [];
      for await (const f of listFiles({ repo, hubUrl: url, recursive: true, accessToken: token })) out.push(`${f.type}:${f.path}`);
      return out;
    };
    const upstream = await list(hub.url);
    assert.equal(upstream.length, 5); // four files and the directory "weights"
    assert.deepEqual(await list(hubUrl, accessToken), upstream);

    const items = await pathsInfo({ repo, hubUrl, accessToken, paths: ["weights/model.bin", "weights"], expand: true });
    assert.deepEqual(items.map((i) => i.path).sort(), ["weights", "weights/model.bin"]);
    assert.equal(items.find((i) => i.path === "weights/model.bin").lfs.size, 4096);
  });

  test("listModels lists the stored description", async () => {
    await modelInfo({ name: "acme/demo", hubUrl: server.url, accessToken });
    let names = [];
    for (let i = 0; i < 50 && !names.includes("acme/demo"); i++) {
      names = [];
      for await (const m of listModels({ hubUrl: server.url, accessToken, search: { owner: "acme" } })) names.push(m.name);
      if (!names.includes("acme/demo")) await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(names.includes("acme/demo"), JSON.stringify(names));
  });
});
