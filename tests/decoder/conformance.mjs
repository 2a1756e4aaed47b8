#!/usr/bin/env node
// Proves the decoder check: every conformance stream must decode to the MD5
// of its published decoded output (tests/data/conformance/decoded-md5.txt).
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { md5, openDecoder } from './decode.mjs';

const dir = join(dirname(fileURLToPath(import.meta.url)), '..', 'data', 'conformance');
const list = readFileSync(join(dir, 'decoded-md5.txt'), 'utf8').split('\n')
  .filter((l) => l.trim() && !l.startsWith('#')).map((l) => l.trim().split(/\s+/));
const dec = await openDecoder();
let passed = 0;
let failed = 0;
for (const [want, name] of list) {
  try {
    const r = await dec.decode(join(dir, name));
    const got = md5(r.frames);
    if (got === want) {
      passed++;
      console.log(`ok   ${name} (${r.count} frames)`);
    } else {
      failed++;
      console.log(`FAIL ${name}: decoded MD5 ${got}, expected ${want}`);
    }
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.message}`);
  }
}
await dec.close();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed || !passed ? 1 : 0);
