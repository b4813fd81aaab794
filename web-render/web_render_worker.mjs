// Browser render worker: renders one page in a private headless Chromium context through playwright-core
// and prints one JSON document describing the rendered page on standard output, nothing else.
//
//   node web_render_worker.mjs --url URL --output-dir DIR [--allowed-origin ORIGIN]
//   node web_render_worker.mjs --probe
//   node web_render_worker.mjs --egress-relay SOCKET
//
// --probe loads playwright-core, starts the browser and closes it again, and prints one JSON document
// naming what it used ({"playwright_core": version, "playwright_package": path, "browser": executable,
// "browser_version": version}), so the program can tell a runtime that renders from one that only looks
// complete; on failure it says on standard error what is missing and how to install it.
//
// It waits for the page to settle, scrolls it to load lazy content, opens collapsed sections, and
// collects the title, text, HTML, ARIA snapshot, images (their current sources), links, screenshots of
// canvas elements and one diagnostic screenshot (files in DIR) and the number of requests the page made.
//
// Every connection the browser makes goes through a proxy inside this worker: it resolves each host once,
// refuses private, loopback, link-local and reserved addresses (IPv4-mapped and NAT64 forms judged by
// the IPv4 address they carry) and connects to exactly the address it checked, so a name that answers
// differently a moment later (DNS rebinding) never reaches anything unchecked. The page's own host is
// pinned to the addresses the program already checked (OXVANTIS_RENDER_PINNED_HOST, "host:port=a,b").
// The proxy serves only the browser it was started for: it asks for a credential made for it alone.
//
// Where the program starts the worker in a network namespace of its own (its loopback reached by no other
// process of the machine, and no network beyond it), the proxy runs in a second process in the machine's
// network instead: this script with --egress-relay, listening on the Unix socket SOCKET in a folder of the
// program's that no command sees. The worker is told that socket in OXVANTIS_RENDER_EGRESS_SOCKET and
// both the credential in OXVANTIS_RENDER_EGRESS_CREDENTIAL ("user:password"); the worker listens on its
// own loopback, carries each of the browser's connections to the relay byte for byte, and asks the relay
// for its verdict on every document request, so that one process resolves every name, once per host for
// the whole render, and decides. The relay is started beside the worker: until it first answers, the
// worker tries its socket again for a while.
// Every document request, each hop of a redirect included, is checked before it is sent, and main-frame
// navigations stay on --allowed-origin. OXVANTIS_WEB_ALLOW_HOSTS names hosts (host or host:port) exempt
// from the address rules; OXVANTIS_WEB_ALLOW_PRIVATE switches them off for all.
// On failure it explains on standard error and exits with status 1. The whole render is bounded by
// OXVANTIS_RENDER_WORKER_BUDGET_MS (90 s by default). The browser is OXVANTIS_CHROMIUM when set, else
// the one PLAYWRIGHT_BROWSERS_PATH holds (see chromiumExecutable), else the system's Chromium.
import { createRequire } from 'node:module';
import { lookup } from 'node:dns/promises';
import { execFileSync } from 'node:child_process';
import { randomBytes, timingSafeEqual } from 'node:crypto';
import { existsSync, readFileSync, realpathSync, statSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const require = createRequire(import.meta.url);

// Playwright colours its messages for a terminal; what this worker says goes to the model and the user.
function plain(text) {
  // eslint-disable-next-line no-control-regex
  return String(text).replace(/\u001b\[[0-?]*[ -\/]*[@-~]|\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)|\u001b[@-Z\\-_]/g, '');
}

function fail(message) {
  process.stderr.write(plain(message) + '\n');
  process.exit(1);
}

function parseArgs(argv) {
  const args = {};
  if (argv.length === 1 && argv[0] === '--probe') return { probe: true };
  if (argv.length === 2 && argv[0] === '--egress-relay') return { relay: argv[1] };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    const value = argv[i + 1];
    if (value === undefined) fail(`missing value after ${key}`);
    if (key === '--url') args.url = value;
    else if (key === '--output-dir') args.outputDir = value;
    else if (key === '--allowed-origin') args.allowedOrigin = value;
    else fail(`unknown argument ${key}`);
  }
  if (!args.url || !args.outputDir) fail('usage: --url URL --output-dir DIR [--allowed-origin ORIGIN]');
  return args;
}

function allowPrivate() {
  const value = (process.env.OXVANTIS_WEB_ALLOW_PRIVATE || '').trim().toLowerCase();
  return ['1', 'true', 'yes', 'on'].includes(value);
}

// A host as the URL parser writes it: lower case, IPv6 without brackets, no trailing dots.
function normalHost(host) {
  let text = String(host);
  if (!text.startsWith('[') && net.isIP(text) === 6) text = `[${text}]`;
  try {
    text = new URL(`http://${text}/`).hostname;
  } catch {
    return null;
  }
  return text.replace(/^\[|\]$/g, '').replace(/\.+$/, '').toLowerCase();
}

// OXVANTIS_WEB_ALLOW_HOSTS entries: "host", "host:port", "[v6]" or "[v6]:port".
function allowedHosts() {
  const out = [];
  for (const raw of (process.env.OXVANTIS_WEB_ALLOW_HOSTS || '').split(',')) {
    const entry = raw.trim();
    if (!entry) continue;
    const match = entry.match(/^(\[[^\]]*\]|[^:]*)(?::(\d{1,5}))?$/);
    if (!match) continue;
    const host = normalHost(match[1]);
    const port = match[2] === undefined ? null : Number(match[2]);
    if (host && (port === null || (port >= 1 && port <= 65535))) out.push({ host, port });
  }
  return out;
}

function hostNamed(host, port) {
  const name = normalHost(host);
  return allowedHosts().some((entry) => entry.host === name && (entry.port === null || entry.port === port));
}

function parseIPv4(text) {
  const parts = text.split('.');
  if (parts.length !== 4 || parts.some((p) => !/^\d{1,3}$/.test(p) || Number(p) > 255)) return null;
  return parts.reduce((value, p) => value * 256 + Number(p), 0);
}

// Eight 16-bit groups, or null; a dotted IPv4 tail ("::ffff:1.2.3.4") becomes the last two groups.
function parseIPv6(text) {
  let t = text.toLowerCase().replace(/%.*$/, '');
  const tailStart = t.lastIndexOf(':') + 1;
  const tail = t.slice(tailStart);
  if (tail.includes('.')) {
    const v4 = parseIPv4(tail);
    if (v4 === null) return null;
    t = `${t.slice(0, tailStart)}${Math.floor(v4 / 65536).toString(16)}:${(v4 % 65536).toString(16)}`;
  }
  const halves = t.split('::');
  if (halves.length > 2) return null;
  const head = halves[0] ? halves[0].split(':') : [];
  const rest = halves.length === 2 && halves[1] ? halves[1].split(':') : [];
  const missing = 8 - head.length - rest.length;
  if ((halves.length === 1 && missing !== 0) || (halves.length === 2 && missing < 1)) return null;
  const groups = [...head, ...Array(halves.length === 2 ? missing : 0).fill('0'), ...rest];
  if (groups.some((g) => !/^[0-9a-f]{1,4}$/.test(g))) return null;
  return groups.map((g) => parseInt(g, 16));
}

function ipv4Blocked(a) {
  const o1 = Math.floor(a / 16777216), o2 = Math.floor(a / 65536) % 256, o3 = Math.floor(a / 256) % 256;
  return o1 === 0 || o1 === 10 || o1 === 127 || o1 >= 224 || (o1 === 100 && o2 >= 64 && o2 <= 127) ||
    (o1 === 169 && o2 === 254) || (o1 === 172 && o2 >= 16 && o2 <= 31) ||
    (o1 === 192 && o2 === 0 && (o3 === 0 || o3 === 2)) || (o1 === 192 && o2 === 168) ||
    (o1 === 198 && o2 === 51 && o3 === 100) || (o1 === 203 && o2 === 0 && o3 === 113);
}

function ipv6Blocked(g) {
  const zeros = (from, to) => g.slice(from, to).every((x) => x === 0);
  // IPv4-mapped (::ffff:0:0/96) and NAT64 (64:ff9b::/96) addresses reach an IPv4 address: judge that one.
  if ((zeros(0, 5) && g[5] === 0xffff) || (g[0] === 0x64 && g[1] === 0xff9b && zeros(2, 6))) {
    return ipv4Blocked(g[6] * 65536 + g[7]);
  }
  if (zeros(0, 7) && (g[7] === 0 || g[7] === 1)) return true;
  return (g[0] & 0xff00) === 0xff00 || (g[0] & 0xfe00) === 0xfc00 || (g[0] & 0xff80) === 0xfe80 ||
    g[0] === 0x2002 || (g[0] === 0x2001 && (g[1] === 0 || g[1] === 2 || g[1] === 0x0db8));
}

// Whether an address (IPv4 dotted or IPv6 text) lies in a private or reserved range; text that is no
// address counts as blocked.
export function addressBlocked(address) {
  const text = String(address).replace(/^\[|\]$/g, '');
  if (net.isIP(text) === 4) return ipv4Blocked(parseIPv4(text));
  const groups = net.isIP(text) === 6 ? parseIPv6(text) : null;
  return groups === null ? true : ipv6Blocked(groups);
}

function pinnedHost() {
  const match = (process.env.OXVANTIS_RENDER_PINNED_HOST || '').match(/^(.+):(\d+)=(.+)$/);
  if (!match) return null;
  return { host: normalHost(match[1]), port: Number(match[2]), addresses: match[3].split(',').filter(Boolean) };
}

const verdicts = new Map();

// The addresses a host may be reached at, each checked: resolved once per host and port for the whole
// render, so every connection to a name goes where the first answer said. Rejects with the reason.
function checkedAddresses(host, port) {
  const name = normalHost(host);
  if (!name) return Promise.reject(new Error(`invalid host ${host}`));
  const key = `${name} ${port}`;
  if (!verdicts.has(key)) {
    const verdict = (async () => {
      const exempt = allowPrivate() || hostNamed(name, port);
      if (net.isIP(name)) {
        if (!exempt && addressBlocked(name)) throw new Error(`private address ${name}`);
        return [name];
      }
      if (!exempt && (name === 'localhost' || name.endsWith('.localhost') || name.endsWith('.local') ||
                      name.endsWith('.internal'))) {
        throw new Error(`private host ${name}`);
      }
      const pin = pinnedHost();
      const addresses = pin && pin.host === name && pin.port === port
        ? pin.addresses
        : (await lookup(name, { all: true, verbatim: true })).map((answer) => answer.address);
      if (addresses.length === 0) throw new Error(`no address for ${name}`);
      const blocked = exempt ? undefined : addresses.find(addressBlocked);
      if (blocked !== undefined) throw new Error(`${name} resolves to private address ${blocked}`);
      return addresses;
    })();
    verdict.catch(() => {});
    verdicts.set(key, verdict);
  }
  return verdicts.get(key);
}

function defaultPort(protocol) {
  return protocol === 'https:' || protocol === 'wss:' ? 443 : 80;
}

// Why a document may not be requested, or null when it may: http(s) without credentials on a checked
// host; data:, blob: and about: documents carry no request.
async function requestRefusal(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return 'invalid URL';
  }
  if (url.protocol === 'data:' || url.protocol === 'blob:' || url.protocol === 'about:') return null;
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return `scheme ${url.protocol} refused`;
  if (url.username || url.password) return 'credentials in the URL refused';
  try {
    await hostVerdict(url.hostname, Number(url.port) || defaultPort(url.protocol));
    return null;
  } catch (error) {
    return error.message;
  }
}

// A socket to the first of the checked addresses that answers.
function connectChecked(addresses, port) {
  return new Promise((resolve, reject) => {
    const attempt = (index) => {
      if (index >= addresses.length) return reject(new Error('connect failed'));
      const socket = net.connect({ host: addresses[index], port });
      socket.setTimeout(30000, () => socket.destroy(new Error('connect timed out')));
      socket.once('connect', () => {
        socket.setTimeout(0);
        socket.removeAllListeners('error');
        resolve(socket);
      });
      socket.once('error', () => attempt(index + 1));
    };
    attempt(0);
  });
}

const hopHeaders = new Set(['connection', 'keep-alive', 'proxy-connection', 'proxy-authorization', 'te', 'trailer',
  'upgrade']);

const proxyChallenge = 'Basic realm="oxvantis"';

// The credential the program gave a relay and its worker; null without one.
function egressCredentials() {
  const text = process.env.OXVANTIS_RENDER_EGRESS_CREDENTIAL || '';
  const colon = text.indexOf(':');
  if (colon <= 0 || colon === text.length - 1) return null;
  return { username: text.slice(0, colon), password: text.slice(colon + 1) };
}

function basicCredential(credentials) {
  return `Basic ${Buffer.from(`${credentials.username}:${credentials.password}`).toString('base64')}`;
}

// A Unix socket's path must fit the kernel's 108 bytes: a longer one is reached from the folder it lies
// in, which the program makes the working folder of the relay and the worker.
function socketAddress(file) {
  return Buffer.byteLength(file) < 100 ? file : path.relative(process.cwd(), file);
}

// The proxy every browser connection goes through: CONNECT tunnels (HTTPS, secure web sockets) and plain
// HTTP requests, each to a checked address only. Other processes of the machine reach its port too, so it
// answers only requests that carry its own credential (server.credentials, made for this proxy alone, handed
// to the browser it serves) and never forwards one that does not. A request for "/verdict?host=H&port=P"
// (no proxy request: its target is a path) answers {"refusal": null} when H may be reached on port P, else
// the reason: what a worker whose network this proxy is asks before its browser requests a document.
// With `socketPath` it listens on that Unix socket instead of a loopback port; `credentials` replaces the
// credential made here.
export async function startEgressProxy({ socketPath, credentials: given } = {}) {
  const credentials = given ||
    { username: randomBytes(24).toString('base64url'), password: randomBytes(24).toString('base64url') };
  const expected = Buffer.from(basicCredential(credentials));
  const authorised = (req) => {
    const given = Buffer.from(String(req.headers['proxy-authorization'] || ''));
    return given.length === expected.length && timingSafeEqual(given, expected);
  };
  const server = http.createServer(async (req, res) => {
    res.on('error', () => {});
    if (!authorised(req)) {
      res.writeHead(407, { 'Proxy-Authenticate': proxyChallenge, 'Content-Length': '0' }).end();
      return;
    }
    if (req.url.startsWith('/')) {
      const asked = new URL(req.url, 'http://relay');
      const port = Number(asked.searchParams.get('port'));
      let refusal = null;
      if (asked.pathname !== '/verdict' || !(port >= 1 && port <= 65535)) {
        refusal = 'invalid verdict request';
      } else {
        try {
          await checkedAddresses(asked.searchParams.get('host') || '', port);
        } catch (error) {
          refusal = error.message;
        }
      }
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ refusal }));
      return;
    }
    let target;
    try {
      target = new URL(req.url);
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (target.protocol !== 'http:') {
      res.writeHead(400).end();
      return;
    }
    const port = Number(target.port) || 80;
    let upstreamSocket;
    try {
      upstreamSocket = await connectChecked(await checkedAddresses(target.hostname, port), port);
    } catch (error) {
      res.writeHead(403, { 'content-type': 'text/plain' }).end(`blocked: ${error.message}`);
      return;
    }
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      if (!hopHeaders.has(req.rawHeaders[i].toLowerCase())) headers.push(req.rawHeaders[i], req.rawHeaders[i + 1]);
    }
    headers.push('Connection', 'close');
    const upstream = http.request({
      createConnection: () => upstreamSocket, method: req.method, path: `${target.pathname}${target.search}`,
      headers, setHost: false,
    }, (reply) => {
      const replyHeaders = [];
      for (let i = 0; i < reply.rawHeaders.length; i += 2) {
        if (!hopHeaders.has(reply.rawHeaders[i].toLowerCase())) replyHeaders.push(reply.rawHeaders[i], reply.rawHeaders[i + 1]);
      }
      res.writeHead(reply.statusCode, reply.statusMessage, replyHeaders);
      reply.pipe(res);
    });
    upstream.on('error', () => {
      if (!res.headersSent) res.writeHead(502);
      res.end();
    });
    req.pipe(upstream);
  });
  server.on('connect', async (req, client, head) => {
    client.on('error', () => {});
    if (!authorised(req)) {
      client.end(`HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: ${proxyChallenge}\r\n` +
        'Content-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    const colon = req.url.lastIndexOf(':');
    const port = Number(req.url.slice(colon + 1));
    const host = req.url.slice(0, colon);
    let upstream;
    try {
      if (!(port >= 1 && port <= 65535)) throw new Error('bad port');
      upstream = await connectChecked(await checkedAddresses(host, port), port);
    } catch {
      client.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    upstream.on('error', () => client.destroy());
    client.on('close', () => upstream.destroy());
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head && head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  // Plain web-socket upgrades through the proxy are not offered.
  server.on('upgrade', (req, socket) => socket.destroy());
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    if (socketPath) server.listen(socketAddress(socketPath), resolve);
    else server.listen(0, '127.0.0.1', resolve);
  });
  server.credentials = credentials;
  return server;
}

// How long a worker tries the relay's socket before the relay first answered: it starts beside the
// worker, and a loaded machine may take a few seconds to start its Node.js.
const relayWaitMs = 15000;
const relayStarted = Date.now();
let relayReached = false;
// Why the relay could not be reached, for the worker's failure.
let relayTrouble = null;

// A connection to the relay's socket.
function connectRelay(file) {
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const socket = net.connect({ path: socketAddress(file) });
      socket.once('connect', () => {
        relayReached = true;
        socket.removeAllListeners('error');
        resolve(socket);
      });
      socket.once('error', (error) => {
        socket.destroy();
        const starting = !relayReached && Date.now() - relayStarted < relayWaitMs;
        if (starting && (error.code === 'ENOENT' || error.code === 'ECONNREFUSED')) {
          setTimeout(attempt, 20);
          return;
        }
        relayTrouble = `egress relay unreachable at ${file}: ${error.message}`;
        reject(new Error(relayTrouble));
      });
    };
    attempt();
  });
}

// The browser's proxy in a worker whose relay runs outside its network: a loopback port of the worker's
// own network namespace, each connection carried to the relay as it is (the relay asks for the credential).
async function startRelayForwarder(file, credentials) {
  const server = net.createServer((client) => {
    client.on('error', () => {});
    connectRelay(file).then((upstream) => {
      upstream.on('error', () => client.destroy());
      upstream.on('close', () => client.destroy());
      client.on('close', () => upstream.destroy());
      client.pipe(upstream);
      upstream.pipe(client);
    }, () => client.destroy());
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  server.credentials = credentials;
  return server;
}

// The relay's verdict on a host and port: resolves when it may be reached, else rejects with the reason.
async function relayVerdict(relay, host, port) {
  const socket = await connectRelay(relay.file);
  return new Promise((resolve, reject) => {
    const request = http.request({
      createConnection: () => socket,
      path: `/verdict?${new URLSearchParams({ host, port: String(port) })}`,
      headers: { 'Proxy-Authorization': basicCredential(relay.credentials), Connection: 'close' },
    }, (reply) => {
      let body = '';
      reply.setEncoding('utf8');
      reply.on('data', (chunk) => {
        body += chunk;
      });
      reply.on('end', () => {
        let refusal;
        try {
          refusal = reply.statusCode === 200 ? JSON.parse(body).refusal : `egress relay answered ${reply.statusCode}`;
        } catch {
          refusal = 'egress relay answered no verdict';
        }
        if (refusal === null) resolve();
        else reject(new Error(String(refusal)));
      });
    });
    request.on('error', (error) => reject(new Error(`egress relay: ${error.message}`)));
    request.end();
  });
}

// The relay of a worker that runs in a network of its own: { file, credentials }; null for a worker whose
// proxy is its own.
let egressRelay = null;
const relayVerdicts = new Map();

// Whether a host may be reached on a port: resolves when it may, else rejects with the reason. The relay
// decides for a worker that has one, once per host and port.
function hostVerdict(host, port) {
  if (!egressRelay) return checkedAddresses(host, port);
  const key = `${normalHost(host)} ${port}`;
  if (!relayVerdicts.has(key)) {
    const verdict = relayVerdict(egressRelay, host, port);
    verdict.catch(() => {});
    relayVerdicts.set(key, verdict);
  }
  return relayVerdicts.get(key);
}

// Runs the proxy of a worker in another network namespace on the socket the program named, until the
// program ends it with the worker.
async function relay(file) {
  const credentials = egressCredentials();
  if (!credentials) fail('--egress-relay needs OXVANTIS_RENDER_EGRESS_CREDENTIAL');
  try {
    await startEgressProxy({ socketPath: file, credentials });
  } catch (error) {
    fail(`cannot listen on ${file}: ${error && error.message ? error.message : error}`);
  }
}

function isFile(file) {
  try {
    return statSync(file).isFile();
  } catch {
    return false;
  }
}

// The browser to launch: OXVANTIS_CHROMIUM; else, with PLAYWRIGHT_BROWSERS_PATH, the "chromium" program
// in that folder (the system's Chromium, whose folder the program hands over) or, without one,
// Playwright's own builds there; else the system's Chromium.
function chromiumExecutable() {
  if (process.env.OXVANTIS_CHROMIUM) return process.env.OXVANTIS_CHROMIUM;
  const browsers = process.env.PLAYWRIGHT_BROWSERS_PATH;
  if (browsers) return isFile(path.join(browsers, 'chromium')) ? path.join(browsers, 'chromium') : undefined;
  for (const candidate of ['/usr/bin/chromium', '/usr/bin/chromium-browser', '/usr/bin/google-chrome']) {
    if (existsSync(candidate)) return candidate;
  }
  fail('Chromium is missing: install it (Debian: apt-get install chromium) or name it in OXVANTIS_CHROMIUM');
}

// Why a browser would not start, naming it, its version and the one this playwright-core drives, so a
// browser too old for the driver is told apart from one that is broken.
function launchFailure(playwright, executable, error) {
  const name = executable || 'the Chromium of PLAYWRIGHT_BROWSERS_PATH';
  let version = 'version unknown';
  if (executable) {
    try {
      version = execFileSync(executable, ['--version'], { timeout: 10000, stdio: ['ignore', 'pipe', 'ignore'] })
        .toString()
        .trim() || version;
    } catch {
      // A program that cannot even tell its version is reported as such.
    }
  }
  let driven = 'unknown';
  try {
    const listed = path.join(path.dirname(require.resolve('playwright-core/package.json')), 'browsers.json');
    const own = JSON.parse(readFileSync(listed, 'utf8')).browsers.find((b) => b.name === 'chromium');
    if (own) driven = own.browserVersion;
  } catch {
    // Only the wording depends on it.
  }
  const reason = String(error && error.message ? error.message : error).split('\n')[0];
  return `Chromium could not be started: ${name} (${version}); playwright-core ` +
    `${require('playwright-core/package.json').version} drives Chromium ${driven}: ${reason}`;
}

async function settle(page, ms) {
  try {
    await page.waitForLoadState('networkidle', { timeout: ms });
  } catch {
    // Pages that keep polling never go idle; what has loaded is rendered.
  }
}

function loadPlaywright() {
  try {
    return require('playwright-core');
  } catch (error) {
    fail(`playwright-core is not installed beside the worker (scripts/setup.sh runs npm ci in its folder): ${
      String(error.message).split('\n')[0]}`);
  }
  return undefined;
}

function launchOptions(executable, proxy) {
  const options = {
    headless: true,
    executablePath: executable,
    chromiumSandbox: !(process.getuid && process.getuid() === 0),
    args: ['--disable-dev-shm-usage', '--disable-gpu', '--no-first-run'],
  };
  // Loopback addresses go through the proxy too (Playwright keeps them off the bypass list).
  // Playwright answers the proxy's 407 challenges with its credential.
  if (proxy) options.proxy = proxy;
  return options;
}

// Loads playwright-core and starts and closes the browser: what a render needs before any page.
async function probe() {
  const playwright = loadPlaywright();
  const executable = chromiumExecutable();
  let browser;
  try {
    browser = await playwright.chromium.launch(launchOptions(executable, null));
  } catch (error) {
    fail(launchFailure(playwright, executable, error));
  }
  const version = browser.version();
  await browser.close().catch(() => {});
  return {
    playwright_core: require('playwright-core/package.json').version,
    playwright_package: require.resolve('playwright-core/package.json'),
    browser: executable || null,
    browser_version: version,
  };
}

async function render(args) {
  const playwright = loadPlaywright();
  const allowedOrigin = args.allowedOrigin ? new URL(args.allowedOrigin).origin : null;
  const executable = chromiumExecutable();
  let proxy;
  const relaySocket = process.env.OXVANTIS_RENDER_EGRESS_SOCKET;
  if (relaySocket) {
    const credentials = egressCredentials();
    if (!credentials) fail('OXVANTIS_RENDER_EGRESS_SOCKET is set without OXVANTIS_RENDER_EGRESS_CREDENTIAL');
    egressRelay = { file: relaySocket, credentials };
    proxy = await startRelayForwarder(relaySocket, credentials);
  } else {
    proxy = await startEgressProxy();
  }
  let browser;
  try {
    browser = await playwright.chromium.launch(launchOptions(executable, {
      server: `http://127.0.0.1:${proxy.address().port}`, ...proxy.credentials,
    }));
  } catch (error) {
    proxy.close();
    fail(launchFailure(playwright, executable, error));
  }
  // The last main-frame document request refused before the page loaded, and why: a page that a
  // script or redirect sent there ends on the browser's error page, which names neither.
  let refusedNavigation = null;
  const refusedText = () => `navigation to ${refusedNavigation.target} blocked: ${refusedNavigation.reason}`;
  try {
    const context = await browser.newContext({ viewport: { width: 1366, height: 900 }, serviceWorkers: 'block' });
    let requests = 0;
    let loaded = false;
    const held = new Set();
    const page = await context.newPage();
    // Document requests are checked in the browser before they are sent, each redirect hop as well
    // (Playwright's routes never see the hops of a redirect, the protocol's request interception does).
    const cdp = await context.newCDPSession(page);
    const mainFrameId = (await cdp.send('Page.getFrameTree')).frameTree.frame.id;
    // Set with the first main-frame document request: the blank page a new tab starts on asks for none.
    let documentRequested = false;
    cdp.on('Fetch.requestPaused', async (event) => {
      const target = event.request.url;
      const mainNavigation = event.frameId === mainFrameId;
      if (mainNavigation) documentRequested = true;
      let origin = null;
      try {
        origin = new URL(target).origin;
      } catch {
        origin = null;
      }
      const offOrigin = mainNavigation && allowedOrigin && origin !== allowedOrigin;
      try {
        const refusal = offOrigin ? `off the allowed origin ${allowedOrigin}` : await requestRefusal(target);
        if (refusal === null) {
          await cdp.send('Fetch.continueRequest', { requestId: event.requestId });
        } else if (mainNavigation && loaded) {
          // A page that tries to leave after it loaded stays where it is: a 204 answer commits no
          // navigation, where a refusal would replace the page with the browser's error page.
          held.add(target);
          await cdp.send('Fetch.fulfillRequest', { requestId: event.requestId, responseCode: 204, body: '' });
        } else {
          if (mainNavigation) refusedNavigation = { target, reason: refusal };
          await cdp.send('Fetch.failRequest', { requestId: event.requestId, errorReason: 'BlockedByClient' });
        }
      } catch {
        // The request went away (the page closed or navigated on) while it was being checked.
      }
    });
    // The page counts as loaded from the load event that follows its first document request, seen on
    // this session before any request the page makes afterwards: waiting for the navigation's promise
    // instead would leave a script that leaves right after the load event a moment in which it is still
    // taken for the first navigation.
    cdp.on('Page.loadEventFired', () => {
      if (documentRequested) loaded = true;
    });
    await cdp.send('Page.enable');
    await cdp.send('Fetch.enable', { patterns: [{ urlPattern: '*', resourceType: 'Document', requestStage: 'Request' }] });
    page.on('request', () => {
      requests += 1;
    });
    // The status reported is that of the last main document: a page that reloads itself (a cookie
    // check, a script redirect) is judged by where it ends.
    let response = null;
    page.on('response', (r) => {
      const kept = r.status() === 204 && held.has(r.url());
      if (r.request().isNavigationRequest() && r.frame() === page.mainFrame() && !kept) response = r;
    });
    let first;
    try {
      first = await page.goto(args.url, { waitUntil: 'load', timeout: 45000 });
    } catch (error) {
      const said = String(error && error.message ? error.message : error).split('\n')[0];
      throw new Error(refusedNavigation ? `${said}; ${refusedText()}` : said);
    }
    loaded = true;
    if (!response) response = first;
    await settle(page, 5000);
    await page.waitForLoadState('load', { timeout: 15000 }).catch(() => {});
    // Scroll down in steps so lazy content loads, then back to the top.
    await page.evaluate(async () => {
      const step = Math.max(200, Math.floor(window.innerHeight * 0.8));
      for (let y = 0, i = 0; y < document.documentElement.scrollHeight && i < 40; y += step, i += 1) {
        window.scrollTo(0, y);
        await new Promise((r) => setTimeout(r, 60));
      }
      window.scrollTo(0, 0);
    });
    // Open collapsed sections: details elements and collapsed toggles that control an element.
    await page.evaluate(() => {
      for (const d of document.querySelectorAll('details')) d.open = true;
      for (const b of document.querySelectorAll('[aria-expanded="false"][aria-controls]')) {
        try { b.click(); } catch { /* a toggle that fails stays closed */ }
      }
    });
    await settle(page, 2000);

    const data = await page.evaluate(() => {
      const clean = (t) => (t || '').replace(/\s+/g, ' ').trim();
      const httpUrl = (u) => /^https?:/i.test(u || '');
      const images = [];
      const seen = new Set();
      for (const img of document.querySelectorAll('img')) {
        const src = img.currentSrc || img.src;
        if (!httpUrl(src) || seen.has(src)) continue;
        seen.add(src);
        const entry = { url: src, alt: clean(img.alt), extraction: 'current-src' };
        if (img.naturalWidth > 0) entry.width = img.naturalWidth;
        if (img.naturalHeight > 0) entry.height = img.naturalHeight;
        images.push(entry);
      }
      const links = [];
      const seenLinks = new Set();
      for (const a of document.querySelectorAll('a[href]')) {
        const href = a.href;
        if (!httpUrl(href) || seenLinks.has(href)) continue;
        seenLinks.add(href);
        links.push({ url: href, text: clean(a.innerText || a.textContent) });
      }
      return {
        title: document.title || '',
        text: document.body ? document.body.innerText : '',
        html: document.documentElement ? document.documentElement.outerHTML : '',
        images,
        links,
      };
    });

    let aria;
    try {
      aria = await page.locator('body').ariaSnapshot({ timeout: 5000 });
    } catch {
      aria = undefined;
    }

    const canvasShots = [];
    const canvases = await page.$$('canvas');
    for (const canvas of canvases.slice(0, 8)) {
      const box = await canvas.boundingBox();
      if (!box || box.width < 1 || box.height < 1) continue;
      const file = path.resolve(args.outputDir, `canvas-${String(canvasShots.length + 1).padStart(3, '0')}.png`);
      try {
        await canvas.screenshot({ path: file, timeout: 10000 });
        canvasShots.push(file);
      } catch {
        // A canvas that cannot be captured is left out.
      }
    }
    let diagnostic;
    try {
      diagnostic = path.resolve(args.outputDir, 'page.png');
      await page.screenshot({ path: diagnostic, timeout: 10000 });
    } catch {
      diagnostic = undefined;
    }

    // A page sent to a refused address before it loaded shows the browser's error page instead.
    if (refusedNavigation && !/^https?:/i.test(page.url())) throw new Error(`net::ERR_BLOCKED_BY_CLIENT: ${refusedText()}`);
    const result = {
      url: page.url(),
      title: data.title,
      text: data.text,
      html: data.html,
      images: data.images,
      links: data.links,
      canvas_screenshots: canvasShots,
      network_requests: requests,
      runtime: `node ${process.version}; playwright-core ${require('playwright-core/package.json').version}; chromium ${browser.version()}`,
    };
    if (response) result.status = response.status();
    if (aria !== undefined) result.aria_snapshot = aria;
    if (diagnostic) result.diagnostic_screenshot = diagnostic;
    return result;
  } finally {
    await browser.close().catch(() => {});
    proxy.close();
  }
}

// Run as a program; imported (by the tests of the address rules) it only offers its exports.
function runAsProgram() {
  try {
    return Boolean(process.argv[1]) && import.meta.url === pathToFileURL(realpathSync(process.argv[1])).href;
  } catch {
    return false;
  }
}

// What went wrong, with why the relay could not be reached when that was the cause.
function failureText(error) {
  const said = String(error && error.message ? error.message : error);
  return relayTrouble && !said.includes(relayTrouble) ? `${said}; ${relayTrouble}` : said;
}

if (runAsProgram() && process.argv[2] === '--egress-relay') {
  relay(parseArgs(process.argv.slice(2)).relay);
} else if (runAsProgram()) {
  const args = parseArgs(process.argv.slice(2));
  const budget = Number(process.env.OXVANTIS_RENDER_WORKER_BUDGET_MS) || 90000;
  const timer = setTimeout(() => fail(`render did not finish within ${budget} ms`), budget);
  (args.probe ? probe() : render(args))
    .then((result) => {
      clearTimeout(timer);
      process.stdout.write(JSON.stringify(result), () => process.exit(0));
    })
    .catch((error) => fail(failureText(error)));
}
