// Checks of the decoder check itself: stream parsing and loud failures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { accessUnits, codedFrameCount, rbsp, splitNals, withReorderHint } from './annexb.mjs';
import { openDecoder } from './decode.mjs';

const conf = (name) => join('tests', 'data', 'conformance', name);

test('NAL splitting handles 3- and 4-byte start codes and trailing zeros', () => {
  const buf = Buffer.from([0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 0, 0]);
  const nals = splitNals(buf);
  assert.deepEqual(nals.map((n) => [n.type, n.end - n.start]), [[7, 3], [8, 2], [5, 2]]);
});

test('emulation prevention bytes are removed from the RBSP', () => {
  const buf = Buffer.from([0, 0, 1, 0x06, 0, 0, 3, 1, 0, 0, 3, 0, 5]);
  assert.deepEqual([...rbsp(buf, splitNals(buf)[0])], [0, 0, 1, 0, 0, 0, 5]);
});

test('field pictures count half a frame each', () => {
  const { units } = accessUnits(readFileSync(conf('HCAFF1_HHI.264')));
  assert.equal(units.filter((u) => u.field).length % 2, 0);
  assert.equal(codedFrameCount(units), 10);
});

test('the reorder hint is added once and keeps the stream parseable', () => {
  const orig = readFileSync(conf('FRExt_MMCO4_Sony_B.264'));
  const once = withReorderHint(orig);
  assert.equal(once.changed, true);
  const twice = withReorderHint(once.buf);
  assert.equal(twice.changed, false);
  assert.equal(codedFrameCount(accessUnits(once.buf).units), 60);
});

test('decoding fails loudly on a stream without parameter sets', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'lorv-selftest-'));
  const bad = join(dir, 'bad.264');
  writeFileSync(bad, Buffer.from([0, 0, 0, 1, 0x65, 0x88, 0x80, 0x10]));
  const dec = await openDecoder();
  try {
    await assert.rejects(dec.decode(bad), /no SPS|missing PPS/);
  } finally {
    await dec.close();
  }
});

test('decoding fails loudly when a picture is damaged beyond use', async () => {
  // Keep the parameter sets and the IDR slice header but cut the slice data:
  // the decoder must either report an error or the frame count must differ.
  const orig = readFileSync(conf('HCAFR1_HHI.264'));
  const nals = splitNals(orig);
  const idr = nals.find((n) => n.type === 5);
  const cut = Buffer.concat([orig.subarray(0, idr.start + 4)]);
  const dir = mkdtempSync(join(tmpdir(), 'lorv-selftest-'));
  const bad = join(dir, 'cut.264');
  writeFileSync(bad, cut);
  const dec = await openDecoder();
  try {
    await dec.decode(bad).then(
      (r) => assert.fail(`a 4-byte slice decoded to ${r.count} frames`),
      (e) => assert.match(e.message, /decoder|frames|parse/));
  } finally {
    await dec.close();
  }
});
