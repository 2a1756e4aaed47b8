#!/usr/bin/env node
// Independent decoder check: decodes an H.264 Annex B stream with Chromium's
// WebCodecs VideoDecoder (headless, software decoding preferred) and writes
// the decoded frames, display order, cropped, planar Y/U/V, to a file.
//
//   node tests/decoder/decode.mjs in.264 out.yuv [--md5]
//
// Fails (exit 1, message on stderr) when the decoder rejects the
// configuration, reports an error, or returns a different number of frames
// than the stream codes. Chromium is taken from $LORV_CHROMIUM or from PATH.
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { openBrowser } from './browser.mjs';
import { accessUnits, codecString, codedFrameCount, withReorderHint } from './annexb.mjs';

function fail(msg) {
  process.stderr.write(`decode: ${msg}\n`);
  process.exit(1);
}

// Runs in the page: decodes the chunks and posts each frame back.
async function pageDecode({ codec, units }) {
  const res = await fetch('/stream');
  const stream = new Uint8Array(await res.arrayBuffer());
  const config = { codec, hardwareAcceleration: 'prefer-software' };
  const support = await VideoDecoder.isConfigSupported(config);
  if (!support.supported) return { error: `decoder does not support ${codec}` };
  let error = null;
  let posted = Promise.resolve();
  let count = 0;
  const order = [];
  const formats = new Set();
  const decoder = new VideoDecoder({
    output: (frame) => {
      const index = count++;
      order.push(frame.timestamp);
      formats.add(frame.format);
      const size = frame.allocationSize();
      const buf = new Uint8Array(size);
      const info = `${frame.format} ${frame.visibleRect.width}x${frame.visibleRect.height}`;
      const copied = frame.copyTo(buf).then(() => frame.close());
      posted = posted.then(() => copied).then(() =>
        fetch(`/frame?i=${index}&info=${encodeURIComponent(info)}`, { method: 'POST', body: buf }));
    },
    error: (e) => {
      error = error || `decoder error: ${e.message}`;
    },
  });
  decoder.configure(config);
  for (let k = 0; k < units.length && !error; k++) {
    const [off, len, key] = units[k];
    decoder.decode(new EncodedVideoChunk({
      type: key ? 'key' : 'delta',
      timestamp: k,
      data: stream.subarray(off, off + len),
    }));
    if (decoder.decodeQueueSize > 16) {
      await new Promise((r) => decoder.addEventListener('dequeue', r, { once: true }));
    }
  }
  try {
    await decoder.flush();
  } catch (e) {
    error = error || `flush failed: ${e.message}`;
  }
  await posted;
  if (decoder.state !== 'closed') decoder.close();
  return { error, count, formats: [...formats], order };
}

// Prepares one stream: access units, chunks and the frame count it codes.
function prepare(input) {
  let stream = readFileSync(input);
  let parsed;
  try {
    stream = withReorderHint(stream).buf;
    parsed = accessUnits(stream);
  } catch (e) {
    throw new Error(`cannot parse ${input}: ${e.message}`);
  }
  const { units, sps } = parsed;
  if (!sps || !units.length) throw new Error(`${input}: no SPS or no pictures`);
  if (!units[0].key) throw new Error(`${input}: stream does not start with an IDR picture`);
  const expected = codedFrameCount(units);
  const chunks = units.filter((u) => u.hasVcl).map((u) => {
    let off = u.nals[0].start - 3;
    if (off > 0 && stream[off - 1] === 0) off--;
    const end = u.nals[u.nals.length - 1].end;
    return [off, end - off, u.key ? 1 : 0];
  });
  // Chunks are made contiguous so that no unit between pictures is lost.
  for (let k = 1; k < chunks.length; k++) {
    const prevEnd = chunks[k - 1][0] + chunks[k - 1][1];
    if (chunks[k][0] > prevEnd) {
      chunks[k][1] += chunks[k][0] - prevEnd;
      chunks[k][0] = prevEnd;
    }
  }
  chunks[0][1] += chunks[0][0];
  chunks[0][0] = 0;
  return { stream, chunks, expected, codec: codecString(sps) };
}

// Starts headless Chromium once; decode() may then be called for many
// streams in turn. close() ends the browser.
export async function openDecoder() {
  let current = null;
  const { page, close } = await openBrowser((req, res, url) => {
    if (url.pathname === '/stream' && current) {
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      res.end(current.stream);
    } else if (url.pathname === '/frame' && req.method === 'POST' && current) {
      const parts = [];
      const job = current;
      req.on('data', (d) => parts.push(d));
      req.on('end', () => {
        job.frames[Number(url.searchParams.get('i'))] = Buffer.concat(parts);
        job.info = job.info || url.searchParams.get('info');
        res.writeHead(204);
        res.end();
      });
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return {
    // Resolves to { frames: Buffer, count, info }; rejects on any failure.
    async decode(input) {
      const job = prepare(input);
      job.frames = [];
      current = job;
      const result = await page.evaluate(pageDecode, { codec: job.codec, units: job.chunks });
      current = null;
      if (process.env.LORV_DECODE_DEBUG) {
        process.stderr.write(`output order: ${JSON.stringify(result.order)}\n`);
      }
      if (result.error) throw new Error(`${input}: ${result.error}`);
      if (result.count !== job.expected) {
        throw new Error(`${input}: decoder returned ${result.count} frames, the stream codes ${job.expected}`);
      }
      for (let k = 0; k < job.expected; k++) {
        if (!job.frames[k]) throw new Error(`${input}: frame ${k} missing`);
      }
      return { frames: Buffer.concat(job.frames), count: job.expected, info: job.info || '' };
    },
    close,
  };
}

export function md5(buf) {
  return createHash('md5').update(buf).digest('hex');
}

// Command line: decode.mjs in.264 [out.yuv] [--md5], or
// decode.mjs --batch LIST where each line of LIST is "in.264 out.yuv".
async function main() {
  const args = process.argv.slice(2);
  const wantMd5 = args.includes('--md5');
  const batch = args.indexOf('--batch');
  let jobs;
  if (batch >= 0) {
    jobs = readFileSync(args[batch + 1], 'utf8').split('\n').filter((l) => l.trim())
      .map((l) => l.trim().split(/\s+/));
  } else {
    const files = args.filter((a) => !a.startsWith('--'));
    if (files.length < 1) fail('usage: decode.mjs in.264 [out.yuv] [--md5] | --batch LIST');
    jobs = [files];
  }
  const dec = await openDecoder();
  let status = 0;
  try {
    for (const [input, output] of jobs) {
      try {
        const r = await dec.decode(input);
        if (output) writeFileSync(output, r.frames);
        process.stdout.write(`${wantMd5 ? md5(r.frames) + ' ' : ''}${input}: ${r.count} frames ${r.info}\n`);
      } catch (e) {
        process.stderr.write(`decode: ${e.message}\n`);
        status = 1;
      }
    }
  } finally {
    await dec.close();
  }
  process.exit(status);
}

if (import.meta.url === `file://${process.argv[1]}`) {
  main().catch((e) => fail(e.stack || String(e)));
}
