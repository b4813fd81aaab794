// A stand-in for the browser tool pack's MCP entrypoint, for tests: it serves the pack's eighteen tools
// over stdio without a browser. Every "_host" block must carry OXVANTIS_BROWSER_BRIDGE_TOKEN, else the
// call fails. browser_download writes a file into OXVANTIS_BROWSER_QUARANTINE_DIR and names it as the
// artifact candidate; browser_click asks for a final-action confirmation until it is called with one;
// browser_upload reports the host's upload block (without the token). Each call is appended to "calls.jsonl" in the quarantine folder when it exists.
import { createHash } from "node:crypto";
import { appendFileSync, existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

const TOOLS = [
  "browser_session_create", "browser_session_close", "browser_session_status", "browser_snapshot",
  "browser_navigate", "browser_back", "browser_forward", "browser_reload", "browser_wait", "browser_click",
  "browser_type", "browser_select", "browser_scroll", "browser_screenshot", "browser_extract", "browser_tabs",
  "browser_upload", "browser_download",
];
const token = process.env.OXVANTIS_BROWSER_BRIDGE_TOKEN ?? "";
const quarantine = process.env.OXVANTIS_BROWSER_QUARANTINE_DIR ?? "";
let downloads = 0;

function send(message) {
  process.stdout.write(JSON.stringify(message) + "\n");
}

function result(id, structured, text) {
  const content = text === undefined ? [] : [{ type: "text", text }];
  send({ jsonrpc: "2.0", id, result: { content, structuredContent: structured } });
}

function failure(id, text) {
  send({ jsonrpc: "2.0", id, result: { content: [{ type: "text", text }], isError: true } });
}

function record(entry) {
  if (quarantine && existsSync(quarantine)) appendFileSync(join(quarantine, "calls.jsonl"), JSON.stringify(entry) + "\n");
}

function call(id, name, args) {
  const host = args._host;
  record({ name, host: host ?? null, env_token: token });
  if (host !== undefined) {
    for (const member of Object.values(host)) {
      if (!token || member.bridge_token !== token) return failure(id, "bridge token mismatch");
    }
  }
  if (!TOOLS.includes(name)) return failure(id, `unknown tool ${name}`);
  if (name === "browser_download") {
    if (!quarantine) return failure(id, "no quarantine");
    downloads += 1;
    const file = `download-${downloads}.txt`;
    const body = `downloaded ${downloads}\n`;
    writeFileSync(join(quarantine, file), body);
    const sha256 = createHash("sha256").update(body).digest("hex");
    const size = Buffer.byteLength(body);
    return result(id, {
      status: "ok",
      artifact_candidate: { location: { kind: "quarantine", path: file }, sha256, size_bytes: size, media_type: "text/plain" },
    });
  }
  if (name === "browser_click") {
    if (host?.confirmation) {
      return result(id, { status: "done", confirmed: true, confirmation_id: host.confirmation.confirmation_id });
    }
    return result(id, {
      status: "requires_confirmation",
      confirmation: {
        confirmation_id: "confirm-1",
        action: "click",
        intent: "submit_order",
        origin: "https://shop.example",
        material_fields: [{ name: "card", type: "payment" }],
      },
    });
  }
  if (name === "browser_upload") {
    if (!host?.upload) return failure(id, "upload without host block");
    const { bridge_token, ...upload } = host.upload;
    return result(id, { status: "uploaded", upload });
  }
  return result(id, { status: "ok", tool: name }, `${name} done`);
}

const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  if (!line.trim()) return;
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  const { id, method, params } = message;
  if (method === "initialize") {
    send({ jsonrpc: "2.0", id, result: { protocolVersion: params?.protocolVersion ?? "2025-06-18",
                                         capabilities: { tools: {} }, serverInfo: { name: "browser-pack-standin", version: "1.0.0" } } });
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
