// Drives `trelm mcp` with the official MCP TypeScript SDK: its stdio client transport starts the
// server, the SDK negotiates the protocol and validates every reply against its own schemas.
// Usage: node mcp_sdk_client.mjs PATH-TO-TRELM HOME
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const [trelm, home] = process.argv.slice(2);
assert.ok(trelm && home, "usage: mcp_sdk_client.mjs TRELM HOME");

const transport = new StdioClientTransport({
  command: trelm,
  args: ["--home", home, "mcp"],
  env: { ...process.env },
  stderr: "inherit",
});
const client = new Client({ name: "trelm-interop-test", version: "1.0.0" });
await client.connect(transport);

assert.deepEqual(client.getServerVersion(), { name: "trelm", version: "0.3.1" });
assert.deepEqual(client.getServerCapabilities(), { prompts: {}, tools: { listChanged: false } });
const instructions = client.getInstructions();
assert.ok(instructions.startsWith("Work virtually in trelm."), instructions);
assert.equal(Buffer.byteLength(instructions, "utf8"), 2339);

await client.ping();

const { tools } = await client.listTools();
assert.equal(tools.length, 39);
assert.equal(tools[0].name, "trelm_storage_info");
assert.equal(tools[38].name, "trelm_workspace_drop");
assert.ok(tools.every((tool) => tool.name.startsWith("trelm_")));
const read = tools.find((tool) => tool.name === "trelm_files_read");
assert.deepEqual(read.inputSchema.required, ["workspace", "path"]);
assert.deepEqual(read.inputSchema.properties.start_line, { minimum: 0, type: "integer" });
assert.deepEqual(read.annotations, {
  destructiveHint: false,
  idempotentHint: true,
  openWorldHint: false,
  readOnlyHint: true,
});
const clone = tools.find((tool) => tool.name === "trelm_repo_clone");
assert.equal(clone.annotations.openWorldHint, true);
assert.equal(clone.annotations.destructiveHint, true);

const { prompts } = await client.listPrompts();
assert.deepEqual(prompts, [{ name: "virtual-workspace", description: "How to work in a trelm workspace" }]);
const prompt = await client.getPrompt({ name: "virtual-workspace" });
assert.deepEqual(prompt.messages, [{ role: "user", content: { type: "text", text: instructions } }]);

// A tool call goes through the daemon that the bridge started for this home. Whatever the
// daemon answers, the reply is one text item: the result as JSON, or the operation's error.
const listed = await client.callTool({ name: "trelm_repo_list", arguments: {} });
assert.equal(listed.content.length, 1);
assert.equal(listed.content[0].type, "text");
if (listed.isError) {
  assert.equal(listed.content[0].text, "unknown operation: repo_list");
} else {
  assert.ok(Array.isArray(JSON.parse(listed.content[0].text)), listed.content[0].text);
}

// Protocol errors reach the SDK as JSON-RPC errors with their codes.
await assert.rejects(client.callTool({ name: "files_read", arguments: {} }), (error) => {
  assert.ok(error instanceof McpError, String(error));
  assert.equal(error.code, -32602);
  assert.match(error.message, /unknown trelm tool/);
  return true;
});
await assert.rejects(client.getPrompt({ name: "other" }), (error) => {
  assert.equal(error.code, -32601);
  return true;
});

await client.close();
console.log(`MCP SDK interop passed: ${tools.length} tools, repo_list answered ${listed.isError ? "as a tool error" : "with a result"}`);
