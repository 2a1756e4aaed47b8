// Headless Chromium for the decoder checks: finds the browser and starts it
// with a fresh profile, serving pages from a local HTTP server.
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';

export function findChromium() {
  if (process.env.LORV_CHROMIUM) return process.env.LORV_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const p = join(dir, name);
      if (existsSync(p)) return p;
    }
  }
  throw new Error('no chromium found on PATH (set LORV_CHROMIUM)');
}

// Starts the server (handler(req, res, url) answers every request but "/",
// which is an empty page) and the browser on that page. Resolves to
// { page, close }.
export async function openBrowser(handler, extraArgs = []) {
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>lorv check</title><body></body>');
    } else {
      handler(req, res, url);
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  const { chromium } = await import('playwright-core');
  const userDir = mkdtempSync(join(tmpdir(), 'lorv-browser-'));
  const isRoot = process.getuid?.() === 0;
  let context;
  try {
    context = await chromium.launchPersistentContext(userDir, {
      executablePath: findChromium(),
      headless: true,
      chromiumSandbox: !isRoot,
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        ...extraArgs, ...(isRoot ? ['--no-sandbox'] : [])],
    });
  } catch (e) {
    server.close();
    rmSync(userDir, { recursive: true, force: true });
    throw e;
  }
  const page = context.pages()[0] || (await context.newPage());
  await page.goto(`http://127.0.0.1:${port}/`);
  return {
    page,
    async close() {
      await context.close();
      server.close();
      rmSync(userDir, { recursive: true, force: true });
    },
  };
}
