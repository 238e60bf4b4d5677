// One agent's day, end to end: the official MCP TypeScript SDK drives `trelm mcp` on a fresh home
// over a generated repository, and every claim is checked from outside with git and the file
// system. A `kill -9` of the daemon in the middle of an edit comes last: after a new start every
// acknowledged edit is found through the same bridge.
// Usage: node agent_day.mjs PATH-TO-TRELM HOME REPOSITORY SEED
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [trelm, home, repository, seedText] = process.argv.slice(2);
assert.ok(trelm && home && repository, "usage: agent_day.mjs TRELM HOME REPOSITORY [SEED]");
let seed = Number(seedText ?? 1) >>> 0 || 1;
function random() {
  // xorshift32: the same day for the same seed.
  seed ^= seed << 13;
  seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  seed >>>= 0;
  return seed / 0x100000000;
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "trelm-agent-day-"));
const git = (cwd, ...args) =>
  execFileSync("git", ["-C", cwd, "-c", "core.quotePath=false", ...args], {
    encoding: "utf8",
    maxBuffer: 1 << 28,
    env: { ...process.env, GIT_CONFIG_NOSYSTEM: "1" },
  });
const cli = (...args) => execFileSync(trelm, ["--home", home, ...args], { encoding: "utf8", maxBuffer: 1 << 26 });
const step = (text) => console.log(`-- ${text}`);

class ToolError extends Error {}

function connect() {
  const transport = new StdioClientTransport({
    command: trelm,
    args: ["--home", home, "mcp"],
    env: { ...process.env },
    stderr: "inherit",
  });
  const client = new Client({ name: "trelm-agent-day", version: "1.0.0" });
  return client.connect(transport).then(() => client);
}

let client = await connect();

async function call(name, args) {
  const reply = await client.callTool({ name: `trelm_${name}`, arguments: args }, undefined, { timeout: 600000 });
  assert.equal(reply.content.length, 1);
  const text = reply.content[0].text;
  if (reply.isError) throw new ToolError(`${name}: ${text}`);
  return JSON.parse(text);
}
async function refused(name, args) {
  const reply = await client.callTool({ name: `trelm_${name}`, arguments: args });
  assert.ok(reply.isError, `${name} was expected to fail but answered ${reply.content[0].text}`);
  return reply.content[0].text;
}

// ---- register, create, look around ----
step("register the repository");
const registered = await call("repo_register", { repo: "proj", path: repository });
assert.equal(registered.id, "proj");
assert.equal(registered.refs.HEAD, git(repository, "rev-parse", "HEAD").trim());
const base = registered.refs.HEAD;

step("create a workspace");
const created = await call("workspace_create", { repo: "proj", workspace: "day" });
let head = created.head;

step("list, search and read");
const gitFiles = git(repository, "ls-files", "-z")
  .split("\0")
  .filter((name) => name.length > 0)
  .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
const listed = [];
for (let offset = 0; ; ) {
  const page = await call("files_list", { workspace: "day", limit: 500, offset });
  listed.push(...page.entries.map((file) => file.path));
  if (page.next_offset === null) break;
  offset = page.next_offset;
}
assert.deepEqual(listed, gitFiles);

const textFiles = gitFiles.filter((name) => /\.(txt|c|h|py|md|rs|go)$/.test(name));
assert.ok(textFiles.length > 10, "the generated repository has text files");
// Every match of a search, page by page, against `git grep` of the same commit.
const found = [];
for (let offset = 0; ; ) {
  const page = await call("files_search", { workspace: "day", pattern: "alpha[0-9]*", limit: 500, offset, context: 0 });
  found.push(...page.matches.map((match) => `${match.path}:${match.line}`));
  if (page.next_offset === null) break;
  offset = page.next_offset;
}
const grepped = git(repository, "grep", "-n", "-I", "-E", "alpha[0-9]*", "HEAD", "--")
  .split("\n")
  .filter((line) => line.length > 0)
  .map((line) => line.slice("HEAD:".length).split(":").slice(0, 2).join(":"));
assert.ok(grepped.length > 0, "the generated repository mentions alpha");
assert.deepEqual([...found].sort(), [...grepped].sort());

const target = textFiles[Math.floor(random() * textFiles.length)];
const read = await call("files_read", { workspace: "day", path: target, line_count: 10000 });
const original = git(repository, "show", `HEAD:${target}`);
assert.equal(read.truncated, false);
assert.equal(read.content + (read.trailing_newline ? "\n" : ""), original);

// ---- edits guarded by the expected revision ----
step("write, replace and patch, each guarded");
let answer = await call("files_write", {
  workspace: "day",
  expected_revision: head,
  path: "agent/notes.md",
  content: "# Notes of the day\n",
});
head = answer.revision;
const firstLine = original.split("\n")[0];
assert.ok(firstLine.length > 0);
answer = await call("files_replace", {
  workspace: "day",
  expected_revision: head,
  path: target,
  before: firstLine,
  after: `${firstLine} // edited by the agent`,
});
head = answer.revision;
answer = await call("files_apply_patch", {
  workspace: "day",
  expected_revision: head,
  edits: [
    { path: "agent/run.sh", content: "#!/bin/sh\necho run\n", mode: "100755" },
    { path: textFiles[0] === target ? textFiles[1] : textFiles[0], delete: true },
  ],
});
const deleted = textFiles[0] === target ? textFiles[1] : textFiles[0];
const beforeStale = head;
head = answer.revision;

step("a stale expected revision is refused and writes nothing");
const stale = await refused("files_write", {
  workspace: "day",
  expected_revision: beforeStale,
  path: "agent/never.md",
  content: "never\n",
});
assert.match(stale, /^revision conflict/);
const info = await call("workspace_info", { workspace: "day" });
assert.equal(info.revision, head);
assert.match(await refused("files_read", { workspace: "day", path: "agent/never.md" }), /not found/);

// ---- diff and status ----
step("diff and status");
const status = await call("workspace_status", { workspace: "day" });
const statusMap = Object.fromEntries(status.changes.map((change) => [change.path, change.status]));
assert.deepEqual(statusMap, { "agent/notes.md": "A", "agent/run.sh": "A", [target]: "M", [deleted]: "D" });
const diff = await call("workspace_diff", { workspace: "day" });
assert.ok(diff.diff.includes(`+${firstLine} // edited by the agent`), "the diff shows the replacement");
// The diff applies to the base with git and gives the workspace's files.
const applyTree = path.join(scratch, "apply");
git(repository, "worktree", "add", "--detach", applyTree, base);
fs.writeFileSync(path.join(scratch, "day.diff"), diff.diff);
git(applyTree, "apply", "--whitespace=nowarn", path.join(scratch, "day.diff"));
assert.equal(fs.readFileSync(path.join(applyTree, "agent/notes.md"), "utf8"), "# Notes of the day\n");
// Deleted files keep a/ and b/ names in the rendering (no null device), so git leaves them
// empty; the status carries the deletion.
assert.equal(fs.readFileSync(path.join(applyTree, deleted), "utf8"), "");
assert.equal(fs.readFileSync(path.join(applyTree, target), "utf8"), `${original.replace(firstLine, `${firstLine} // edited by the agent`)}`);
git(repository, "worktree", "remove", "--force", applyTree);

// ---- fork, edit both, merge ----
step("fork, edit both sides, merge");
const fork = await call("workspace_fork", { workspace: "day", name: "day-side" });
assert.equal(fork.head, head);
const side = await call("files_write", {
  workspace: "day-side",
  expected_revision: fork.head,
  path: "agent/side.txt",
  content: "from the side\n",
});
answer = await call("files_write", {
  workspace: "day",
  expected_revision: head,
  path: "agent/main.txt",
  content: "from the main line\n",
});
head = answer.revision;
const merged = await call("workspace_merge", { workspace: "day", source: "day-side", expected_revision: head });
assert.equal(merged.merged, true);
assert.equal(merged.source_revision, side.revision);
head = merged.revision;
const afterMerge = await call("files_read", { workspace: "day", path: "agent/side.txt" });
assert.equal(afterMerge.content, "from the side");

// ---- commit into Git ----
step("commit into Git");
const committed = await call("workspace_commit", {
  workspace: "day",
  expected_revision: head,
  message: "The agent's day",
});
assert.match(committed.commit, /^[0-9a-f]{40}$/);

// ---- export, compared with git archive of that commit ----
step("export");
const exported = path.join(scratch, "export");
const exportAnswer = await call("workspace_export", { workspace: "day", destination: exported });
assert.equal(exportAnswer.revision, head);

// ---- a temporary copy: native Git on the commit, a task run inside it, release ----
step("temporary copy with native Git");
const lease = await call("workspace_temporary", {
  workspace: "day",
  expected_revision: head,
  purpose: "check the commit with git",
});
const copy = lease.path;
assert.ok(fs.existsSync(path.join(copy, ".git")), "the copy has a Git directory");
git(copy, "fsck", "--strict", "--no-dangling");
const logged = git(copy, "log", "--format=%H %s", "-n", "1", committed.commit).trim();
assert.equal(logged, `${committed.commit} The agent's day`);
const shown = git(copy, "show", "--stat", "--format=%P", committed.commit);
assert.equal(shown.split("\n")[0].trim(), base, "the commit's parent is the base");
assert.ok(shown.includes("agent/notes.md"), shown);
// The export equals `git archive` of the commit.
const archived = path.join(scratch, "archive");
fs.mkdirSync(archived);
execFileSync("sh", ["-c", `git -C "${copy}" -c tar.umask=0022 archive ${committed.commit} | tar -x -C "${archived}"`]);
fs.rmSync(path.join(exported, ".trelm-managed.json"));
const compared = spawnSync("diff", ["-r", exported, archived], { encoding: "utf8" });
assert.equal(compared.status, 0, compared.stdout + compared.stderr);

step("a task changes a file in the copy; the release saves it");
cli("call", "task_set", "--json", JSON.stringify({
  repo: "proj",
  name: "touch-notes",
  program: "sh",
  args: ["-c", 'printf "written by a task\\n" >> agent/notes.md'],
}));
const ran = await call("workspace_run_task", {
  workspace: "day",
  expected_revision: head,
  task: "touch-notes",
  lease: lease.id,
});
assert.equal(ran.exit_code, 0, JSON.stringify(ran));
assert.deepEqual(ran.source_changes, ["agent/notes.md"]);
const released = await call("temporary_release", { lease: lease.id });
assert.ok(released.recovery_workspace, JSON.stringify(released));
const recovered = await call("files_read", { workspace: released.recovery_workspace, path: "agent/notes.md" });
assert.equal(recovered.content.trimEnd(), "# Notes of the day\nwritten by a task");
assert.ok(!fs.existsSync(copy), "the copy is gone after release");

// ---- gc and compaction ----
step("gc and compaction");
const dropped = await call("workspace_drop", { workspace: "day-side", expected_revision: side.revision });
assert.equal(dropped.dropped, "day-side");
const collected = JSON.parse(cli("call", "gc"));
assert.equal(typeof collected.removed_records, "number");
const compacted = JSON.parse(cli("call", "database_compact"));
assert.equal(typeof compacted.compacted, "boolean", JSON.stringify(compacted));
const afterCompact = await call("files_read", { workspace: "day", path: "agent/notes.md" });
assert.equal(afterCompact.content.trimEnd(), "# Notes of the day");

// ---- kill -9 in the middle of an edit ----
step("kill -9 the daemon in the middle of an edit");
const acknowledged = new Map();
let current = (await call("workspace_info", { workspace: "day" })).revision;
const rounds = 20 + Math.floor(random() * 20);
const killAt = 5 + Math.floor(random() * (rounds - 5));
const connection = JSON.parse(fs.readFileSync(path.join(home, "connection.json"), "utf8"));
let killed = false;
let inFlight = null; // the write whose reply was lost with the daemon
for (let round = 0; round < rounds; round++) {
  const file = `crash/file-${round}.txt`;
  const content = `round ${round} ${random()}\n`;
  const pending = client.callTool({
    name: "trelm_files_write",
    arguments: { workspace: "day", expected_revision: current, path: file, content },
  });
  if (round === killAt) {
    process.kill(connection.pid, "SIGKILL");
    killed = true;
  }
  const reply = await pending;
  if (reply.isError) {
    assert.ok(killed, reply.content[0].text);
    inFlight = { file, content };
    break;
  }
  current = JSON.parse(reply.content[0].text).revision;
  acknowledged.set(file, content);
}
assert.ok(killed && acknowledged.size >= 5);
for (let i = 0; i < 100; i++) {
  try {
    process.kill(connection.pid, 0);
  } catch {
    break;
  }
  await new Promise((resolve) => setTimeout(resolve, 50));
}
cli("start");
const health = JSON.parse(cli("call", "health"));
assert.equal(health.recovery.state, "recovered", JSON.stringify(health));
for (const [file, content] of acknowledged) {
  const again = await call("files_read", { workspace: "day", path: file });
  assert.equal(again.content, content.replace(/\n$/, ""), file);
}
const history = await call("workspace_history", { workspace: "day", limit: 1000 });
if (history.revision !== current) {
  // The edit in flight when the daemon died may have been made durable before its reply was
  // lost: then it, and nothing else, lies on top of the last acknowledged edit.
  const head = history.history[0];
  assert.ok(inFlight, "the head is the last acknowledged edit");
  assert.equal(head.revision, history.revision);
  assert.equal(head.parent, current, "the head is the last acknowledged edit or the one in flight on it");
  assert.ok(head.changed_paths.includes(inFlight.file), JSON.stringify(head));
  const kept = await call("files_read", { workspace: "day", path: inFlight.file });
  assert.equal(kept.content, inFlight.content.replace(/\n$/, ""), inFlight.file);
}
assert.ok(history.history.some((entry) => entry.revision === current));

await client.close();
fs.rmSync(scratch, { recursive: true, force: true });
console.log(`agent day passed: ${gitFiles.length} files, ${acknowledged.size} edits acknowledged before the kill`);
