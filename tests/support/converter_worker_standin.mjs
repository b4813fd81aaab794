// A stand-in for the format converter worker, for tests: an MCP server on stdio with the worker's four
// tools. format_convert answers {"ok": true, "trace_id": "trace-<n>" (or the argument "trace_id"),
// "plan_id", "workspace"} with the workspace the host handed over in OXVANTIS_WORKSPACE; the other tools
// answer {"ok": true, "tool"}.
import { createInterface } from "node:readline";

const TOOLS = ["format_probe", "format_list", "format_validate", "format_convert"];
let conversions = 0;

function send(message) {
  process.stdout.write(JSON.stringify(message) + "\n");
}

function call(id, name, args) {
  if (!TOOLS.includes(name)) {
    return send({ jsonrpc: "2.0", id, result: { content: [{ type: "text", text: `unknown tool ${name}` }], isError: true } });
  }
  let structured = { ok: true, tool: name };
  if (name === "format_convert") {
    conversions += 1;
    structured = { ok: true, trace_id: args.trace_id ?? `trace-${conversions}`, plan_id: args.plan_id ?? null,
                   workspace: process.env.OXVANTIS_WORKSPACE ?? null };
  }
  send({ jsonrpc: "2.0", id, result: { content: [], structuredContent: structured } });
}

const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  const { id, method, params } = message;
  if (method === "initialize") {
    send({ jsonrpc: "2.0", id, result: { protocolVersion: params?.protocolVersion ?? "2025-06-18", capabilities: { tools: {} },
                                         serverInfo: { name: "converter-worker-standin", version: "1.0.0" } } });
  } else if (method === "ping") {
    send({ jsonrpc: "2.0", id, result: {} });
  } else if (method === "tools/list") {
    send({ jsonrpc: "2.0", id, result: { tools: TOOLS.map((name) => ({ name, description: `stand-in ${name}`,
                                                                        inputSchema: { type: "object" } })) } });
  } else if (method === "tools/call") {
    call(id, params?.name, params?.arguments ?? {});
  } else if (id !== undefined) {
    send({ jsonrpc: "2.0", id, error: { code: -32601, message: "method not found" } });
  }
});
lines.on("close", () => process.exit(0));
