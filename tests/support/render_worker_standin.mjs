// A stand-in for the browser render worker: what it does is chosen by OXV_RENDER_STANDIN.
//   ok           a valid result echoing its arguments (runtime "standin <args>|<PLAYWRIGHT_BROWSERS_PATH>")
//   no-status    a valid result without a status
//   status-404   a valid result with status 404
//   silent-fail  exit status 1, nothing on standard error
//   stderr-fail  exit status 3 with a message on standard error
//   color-fail   exit status 1 with a message in a terminal's colours and an OSC title on standard error
//   log-first    a log line before the JSON
//   garbage      text that is no JSON
//   nothing      exit status 0 and no output
//   huge         about 200 MB of output
//   hang         never ends
//   private-url  a valid result whose final URL is on a private address
//   other-origin a valid result whose final URL is on https://other.test
//   echo-pin     a valid result whose runtime is "pin " and the pinned host it was given (or "-")
//   shots        a valid result naming two canvas captures (canvas-001.png, sub/canvas-002.png: 2 x 1 PNGs)
//                and a diagnostic page.png it wrote, plus paths it must not be taken at: a link it left
//                in its folder, a file outside it, a missing file, a relative path and one that climbs out
//
// Started with --egress-relay SOCKET (as the program starts its egress relay) it listens on that Unix socket
// until it is ended, in every mode.
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const mode = process.env.OXV_RENDER_STANDIN || 'ok';
const args = process.argv.slice(2);
const get = (key) => {
  const i = args.indexOf(key);
  return i >= 0 ? args[i + 1] : undefined;
};
const result = (extra) => JSON.stringify({
  url: get('--url'),
  title: 'Stand-in',
  text: 'stand-in text',
  html: '<p>stand-in</p>',
  images: [],
  links: [],
  canvas_screenshots: [],
  network_requests: 3,
  runtime: `standin ${args.join(' ')}|${process.env.PLAYWRIGHT_BROWSERS_PATH ?? '-'}`,
  ...extra,
});

const relaySocket = args[0] === '--egress-relay' ? args[1] : null;

if (relaySocket) {
  net.createServer((connection) => connection.end())
    .listen(Buffer.byteLength(relaySocket) < 100 ? relaySocket : path.relative(process.cwd(), relaySocket));
} else switch (mode) {
  case 'ok':
    writeFileSync(path.join(get('--output-dir'), 'ran.txt'), 'ran');
    process.stdout.write(result({ status: 200 }));
    break;
  case 'no-status':
    process.stdout.write(result({}) + '\n  ');
    break;
  case 'status-404':
    process.stdout.write(result({ status: 404 }));
    break;
  case 'silent-fail':
    process.exit(1);
    break;
  case 'stderr-fail':
    process.stderr.write('  chromium crashed \n');
    process.exit(3);
    break;
  case 'color-fail':
    process.stderr.write('\u001b]0;title\u0007\u001b[31mpage.goto: \u001b[1mTimeout\u001b[22m exceeded\u001b[39m\n');
    process.exit(1);
    break;
  case 'log-first':
    process.stdout.write('launching chromium\n' + result({ status: 200 }));
    break;
  case 'garbage':
    process.stdout.write('<html>not json</html>');
    break;
  case 'nothing':
    break;
  case 'huge': {
    const chunk = 'x'.repeat(1 << 20);
    let left = 200;
    const pump = () => {
      while (left > 0) {
        left -= 1;
        if (!process.stdout.write(chunk)) return process.stdout.once('drain', pump);
      }
    };
    pump();
    break;
  }
  case 'hang':
    setInterval(() => {}, 1000);
    break;
  case 'private-url':
    process.stdout.write(result({ status: 200, url: 'http://10.0.0.5/admin' }));
    break;
  case 'other-origin':
    process.stdout.write(result({ status: 200, url: 'https://other.test/landing' }));
    break;
  case 'echo-pin':
    process.stdout.write(result({ status: 200, runtime: `pin ${process.env.OXVANTIS_RENDER_PINNED_HOST ?? '-'}` }));
    break;
  case 'shots': {
    const dir = get('--output-dir');
    // A 2 x 1 RGB PNG.
    const png = Buffer.from(
      'iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/4iOeWQAAAABJRU5ErkJggg==', 'base64');
    mkdirSync(path.join(dir, 'sub'), { recursive: true });
    writeFileSync(path.join(dir, 'canvas-001.png'), png);
    writeFileSync(path.join(dir, 'sub', 'canvas-002.png'), png);
    writeFileSync(path.join(dir, 'page.png'), png);
    symlinkSync('/etc/hostname', path.join(dir, 'link.png'));
    process.stdout.write(result({
      status: 200,
      canvas_screenshots: [path.join(dir, 'canvas-001.png'), path.join(dir, 'sub', 'canvas-002.png'),
        path.join(dir, 'link.png'), '/etc/hostname', path.join(dir, 'missing.png'), 'canvas-001.png',
        `${dir}/sub/../../${path.basename(dir)}-elsewhere.png`],
      diagnostic_screenshot: path.join(dir, 'page.png'),
    }));
    break;
  }
  default:
    process.stderr.write(`unknown mode ${mode}`);
    process.exit(2);
}
