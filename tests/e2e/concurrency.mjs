// Many agents at once through their own MCP bridges: eight clients each bound to a workspace of
// their own and four clients sharing one workspace edit for a while (30 s by default). Every
// acknowledged edit must be in its workspace's history, each client's last write to a path only
// it writes must be in the final tree, and the only error the shared-workspace losers may see is a
// revision conflict. The daemon's peak resident memory is reported.
// Usage: node concurrency.mjs PATH-TO-TRELM HOME REPOSITORY SEED
// Environment: TRELM_E2E_SECONDS (default 30).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [trelm, home, repository, seedText] = process.argv.slice(2);
assert.ok(trelm && home && repository, "usage: concurrency.mjs TRELM HOME REPOSITORY [SEED]");
const seconds = Number(process.env.TRELM_E2E_SECONDS ?? 30);
const OWN = 8;
const SHARED = 4;
const PATHS_PER_CLIENT = 5;

function generator(seed) {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state / 0x100000000;
  };
}
const baseSeed = Number(seedText ?? 1);

async function connect(name, workspace) {
  const args = ["--home", home, "mcp"];
  if (workspace) args.push("--workspace", workspace);
  const transport = new StdioClientTransport({ command: trelm, args, env: { ...process.env }, stderr: "inherit" });
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(transport);
  return client;
}

async function call(client, name, args) {
  const reply = await client.callTool({ name: `trelm_${name}`, arguments: args }, undefined, { timeout: 600000 });
  const text = reply.content[0].text;
  return reply.isError ? { error: text } : { value: JSON.parse(text) };
}
async function must(client, name, args) {
  const answer = await call(client, name, args);
  assert.ok(!answer.error, `${name}: ${answer.error}`);
  return answer.value;
}

// ---- set-up through one unbound client ----
const admin = await connect("admin");
await must(admin, "repo_register", { repo: "proj", path: repository });
const ownNames = Array.from({ length: OWN }, (_, i) => `own-${i}`);
for (const name of [...ownNames, "shared"]) await must(admin, "workspace_create", { repo: "proj", workspace: name });
const connection = JSON.parse(fs.readFileSync(path.join(home, "connection.json"), "utf8"));

function memory(field) {
  const status = fs.readFileSync(`/proc/${connection.pid}/status`, "utf8");
  const line = status.split("\n").find((entry) => entry.startsWith(`${field}:`));
  return Number(line.split(/\s+/)[1]) * 1024;
}

// ---- the editing clients ----
const deadline = Date.now() + seconds * 1000;
const log = []; // every acknowledged edit: { workspace, client, revision, path, content }
const conflicts = { count: 0 };

async function ownClient(index) {
  const workspace = ownNames[index];
  const random = generator(baseSeed * 1000 + index);
  const client = await connect(`own-${index}`, workspace);
  // Bound to its workspace, the client leaves "workspace" out of every call.
  let head = (await must(client, "workspace_info", {})).revision;
  let counter = 0;
  while (Date.now() < deadline) {
    const file = `own/${index}/f${Math.floor(random() * PATHS_PER_CLIENT)}.txt`;
    const content = `${workspace} edit ${counter++} ${random()}\n`;
    const answer = await must(client, "files_write", { expected_revision: head, path: file, content });
    head = answer.revision;
    log.push({ workspace, client: workspace, revision: head, path: file, content });
  }
  await client.close();
}

async function sharedClient(index) {
  const name = `shared-${index}`;
  const random = generator(baseSeed * 1000 + 100 + index);
  const client = await connect(name, "shared");
  let counter = 0;
  while (Date.now() < deadline) {
    const head = (await must(client, "workspace_info", {})).revision;
    const file = `shared/${index}/f${Math.floor(random() * PATHS_PER_CLIENT)}.txt`;
    const content = `${name} edit ${counter++} ${random()}\n`;
    const answer = await call(client, "files_write", { expected_revision: head, path: file, content });
    if (answer.error) {
      assert.match(answer.error, /^revision conflict: expected [0-9a-f]{32}, current [0-9a-f]{32}$/);
      conflicts.count++;
      continue;
    }
    log.push({ workspace: "shared", client: name, revision: answer.value.revision, path: file, content });
  }
  await client.close();
}

let peak = 0;
const sampler = setInterval(() => {
  try {
    peak = Math.max(peak, memory("VmRSS"));
  } catch {
    // the daemon is read while it lives; a failed read is retried on the next tick
  }
}, 200);
const rssAtStart = memory("VmRSS");
await Promise.all([
  ...ownNames.map((_, index) => ownClient(index)),
  ...Array.from({ length: SHARED }, (_, index) => sharedClient(index)),
]);
clearInterval(sampler);
const highWater = memory("VmHWM");

// ---- checks ----
async function history(workspace) {
  const revisions = new Set();
  let head = null;
  for (let offset = 0; ; offset += 1000) {
    const page = await must(admin, "workspace_history", { workspace, limit: 1000, offset });
    head ??= page.revision;
    for (const entry of page.history) revisions.add(entry.revision);
    if (page.history.length < 1000) break;
  }
  return { head, revisions };
}

let edits = 0;
for (const workspace of [...ownNames, "shared"]) {
  const mine = log.filter((edit) => edit.workspace === workspace);
  assert.ok(mine.length > 0, `${workspace} made no edit`);
  edits += mine.length;
  const { revisions } = await history(workspace);
  for (const edit of mine) assert.ok(revisions.has(edit.revision), `${workspace}: ${edit.revision} lost`);
  // The last write of each path (each path has one writer) is what the final tree holds.
  const last = new Map();
  for (const edit of mine) last.set(edit.path, edit.content);
  for (const [file, content] of last) {
    const read = await must(admin, "files_read", { workspace, path: file });
    assert.equal(read.content + (read.trailing_newline ? "\n" : ""), content, `${workspace}: ${file}`);
  }
}
const sharedWriters = new Set(log.filter((edit) => edit.workspace === "shared").map((edit) => edit.client));
assert.equal(sharedWriters.size, SHARED, "every shared-workspace client landed at least one edit");

await admin.close();
const mib = (bytes) => (bytes / 1048576).toFixed(1);
console.log(
  `concurrency passed: ${edits} acknowledged edits in ${seconds} s by ${OWN + SHARED} clients, ` +
    `${conflicts.count} revision conflicts on the shared workspace; daemon RSS ${mib(rssAtStart)} MiB at start, ` +
    `peak ${mib(Math.max(peak, highWater))} MiB`,
);
// Bounded: the daemon must not grow with the number of edits. The limit is generous for a
// sanitizer build and still catches a leak per edit.
assert.ok(highWater < 3 * 1024 * 1048576, `daemon peak RSS ${mib(highWater)} MiB`);
