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
import { writeFileSync } from 'node:fs';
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

switch (mode) {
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
  default:
    process.stderr.write(`unknown mode ${mode}`);
    process.exit(2);
}
