// Browser render worker: renders one page in a private headless Chromium context through playwright-core
// and prints one JSON document describing the rendered page on standard output, nothing else.
//
//   node web_render_worker.mjs --url URL --output-dir DIR [--allowed-origin ORIGIN]
//
// It waits for the page to settle, scrolls it to load lazy content, opens collapsed sections, and
// collects the title, text, HTML, ARIA snapshot, images (their current sources), links, screenshots of
// canvas elements and one diagnostic screenshot (files in DIR) and the number of requests the page made.
// Navigations and requests to private, loopback or link-local addresses (written or resolved) are
// refused unless OXVANTIS_WEB_ALLOW_PRIVATE is set; main-frame navigations stay on --allowed-origin.
// On failure it explains on standard error and exits with status 1. The whole render is bounded by
// OXVANTIS_RENDER_WORKER_BUDGET_MS (90 s by default). The browser is OXVANTIS_CHROMIUM when set, else
// Playwright's own from PLAYWRIGHT_BROWSERS_PATH when that is set, else the system's Chromium.
import { createRequire } from 'node:module';
import { lookup } from 'node:dns/promises';
import { existsSync } from 'node:fs';
import { isIP } from 'node:net';
import path from 'node:path';

const require = createRequire(import.meta.url);

function fail(message) {
  process.stderr.write(String(message) + '\n');
  process.exit(1);
}

function parseArgs(argv) {
  const args = {};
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

function ipv4Private(text) {
  const p = text.split('.').map(Number);
  const [a, b] = p;
  return a === 0 || a === 10 || a === 127 || (a === 100 && b >= 64 && b <= 127) || (a === 169 && b === 254) ||
    (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 192 && b === 0 && p[2] === 0) ||
    (a === 198 && (b === 18 || b === 19)) || a >= 224;
}

function ipv6Private(text) {
  const t = text.toLowerCase();
  if (t === '::' || t === '::1') return true;
  const mapped = t.match(/^::ffff:(\d+\.\d+\.\d+\.\d+)$/);
  if (mapped) return ipv4Private(mapped[1]);
  return /^f[cd]/.test(t) || /^fe[89ab]/.test(t) || /^ff/.test(t);
}

function addressPrivate(address) {
  const kind = isIP(address);
  if (kind === 4) return ipv4Private(address);
  if (kind === 6) return ipv6Private(address);
  return true;
}

const hostVerdicts = new Map();

// Whether a request URL may be fetched at all: http(s) to public addresses, data: and blob: URLs.
async function requestAllowed(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if (url.protocol === 'data:' || url.protocol === 'blob:' || url.protocol === 'about:') return true;
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return false;
  if (url.username || url.password) return false;
  if (allowPrivate()) return true;
  const host = url.hostname.replace(/^\[|\]$/g, '');
  if (isIP(host)) return !addressPrivate(host);
  const lower = host.toLowerCase().replace(/\.+$/, '');
  if (lower === 'localhost' || lower.endsWith('.localhost') || lower.endsWith('.local') || lower.endsWith('.internal')) {
    return false;
  }
  if (!hostVerdicts.has(lower)) {
    hostVerdicts.set(lower, lookup(lower, { all: true, verbatim: true })
      .then((answers) => answers.length > 0 && answers.every((a) => !addressPrivate(a.address)))
      .catch(() => false));
  }
  return hostVerdicts.get(lower);
}

function chromiumExecutable() {
  if (process.env.OXVANTIS_CHROMIUM) return process.env.OXVANTIS_CHROMIUM;
  if (process.env.PLAYWRIGHT_BROWSERS_PATH) return undefined;
  for (const candidate of ['/usr/bin/chromium', '/usr/bin/chromium-browser', '/usr/bin/google-chrome']) {
    if (existsSync(candidate)) return candidate;
  }
  return undefined;
}

async function settle(page, ms) {
  try {
    await page.waitForLoadState('networkidle', { timeout: ms });
  } catch {
    // Pages that keep polling never go idle; what has loaded is rendered.
  }
}

async function render(args) {
  let playwright;
  try {
    playwright = require('playwright-core');
  } catch (error) {
    fail(`playwright-core is not installed: ${error.message}`);
  }
  const allowedOrigin = args.allowedOrigin ? new URL(args.allowedOrigin).origin : null;
  const browser = await playwright.chromium.launch({
    headless: true,
    executablePath: chromiumExecutable(),
    chromiumSandbox: !(process.getuid && process.getuid() === 0),
    args: ['--disable-dev-shm-usage', '--disable-gpu', '--no-first-run'],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1366, height: 900 }, serviceWorkers: 'block' });
    let requests = 0;
    let loaded = false;
    const held = new WeakSet();
    await context.route('**/*', async (route) => {
      const request = route.request();
      const target = request.url();
      const mainNavigation = request.isNavigationRequest() && request.frame() === request.frame().page().mainFrame();
      const offOrigin = mainNavigation && allowedOrigin && new URL(target).origin !== allowedOrigin;
      if (offOrigin || !(await requestAllowed(target))) {
        // A page that tries to leave after it loaded stays where it is: a 204 answer commits no navigation,
        // where an abort would replace the page with the browser's error page.
        if (mainNavigation && loaded) {
          held.add(request);
          return route.fulfill({ status: 204, body: '' });
        }
        return route.abort('blockedbyclient');
      }
      return route.continue();
    });
    const page = await context.newPage();
    page.on('request', () => {
      requests += 1;
    });
    // The status reported is that of the last main document: a page that reloads itself (a cookie
    // check, a script redirect) is judged by where it ends.
    let response = null;
    page.on('response', (r) => {
      if (r.request().isNavigationRequest() && r.frame() === page.mainFrame() && !held.has(r.request())) response = r;
    });
    const first = await page.goto(args.url, { waitUntil: 'load', timeout: 45000 });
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
  }
}

const args = parseArgs(process.argv.slice(2));
const budget = Number(process.env.OXVANTIS_RENDER_WORKER_BUDGET_MS) || 90000;
const timer = setTimeout(() => fail(`render did not finish within ${budget} ms`), budget);
render(args)
  .then((result) => {
    clearTimeout(timer);
    process.stdout.write(JSON.stringify(result), () => process.exit(0));
  })
  .catch((error) => fail(error && error.message ? error.message : error));
