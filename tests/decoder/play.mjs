#!/usr/bin/env node
// Playback check: plays MP4 files in a <video> element of headless Chromium
// and reports, per file, what a viewer would see: the duration the element
// reads, and every frame presented (requestVideoFrameCallback), with its
// media time and size.
//
//   node tests/decoder/play.mjs a.mp4[=t0,t1,...] [b.mp4 ...]
//
// With times (seconds) after '=', the paused element is then also moved to
// each of them in turn, and the frame it shows there is recorded: a frame
// that playback passed over too quickly to present is seen this way.
//
// Prints one JSON line per file: { file, duration, width, height, frames,
// times, stepped, decoded, dropped, attempts, error }. The files are served with byte ranges,
// as a web server would, so an index at the end of a file is found.
// Exit status 1 when a file fails to load or play.
import { readFileSync } from 'node:fs';
import { openBrowser } from './browser.mjs';

// Runs in the page.
async function pagePlay({ url, timeoutMs, rate, steps }) {
  const video = document.createElement('video');
  video.muted = true;
  video.playsInline = true;
  video.preload = 'auto';
  document.body.appendChild(video);
  const times = [];
  const sizes = new Set();
  // Registered before loading: the first frame is presented as soon as it is decoded.
  const onFrame = (now, meta) => {
    times.push(meta.mediaTime);
    sizes.add(`${meta.width}x${meta.height}`);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
  try {
    await new Promise((resolve, reject) => {
      video.addEventListener('loadedmetadata', resolve, { once: true });
      video.addEventListener('error', () => reject(new Error(`load failed: ${video.error?.message || video.error?.code}`)), { once: true });
      video.src = url;
    });
    const duration = video.duration;
    const ended = new Promise((resolve, reject) => {
      video.addEventListener('ended', resolve, { once: true });
      video.addEventListener('error', () => reject(new Error(`playback failed: ${video.error?.message}`)), { once: true });
      setTimeout(() => reject(new Error('playback did not end in time')), timeoutMs);
    });
    video.playbackRate = rate;
    await video.play();
    await ended;
    // The last frame may be presented after 'ended'.
    await new Promise((r) => setTimeout(r, 300));
    const q = video.getVideoPlaybackQuality();
    const played = times.splice(0);
    const stepped = [];
    for (const t of steps) {
      const shown = new Promise((resolve) => {
        const timer = setTimeout(() => resolve(null), 5000);
        video.requestVideoFrameCallback((now, meta) => {
          clearTimeout(timer);
          resolve(meta.mediaTime);
        });
      });
      // A millisecond into the frame's interval.
      video.currentTime = t + 0.001;
      stepped.push(await shown);
    }
    return { duration, width: video.videoWidth, height: video.videoHeight, times: played, stepped,
      sizes: [...sizes], decoded: q.totalVideoFrames, dropped: q.droppedVideoFrames };
  } catch (e) {
    return { error: e.message, times };
  } finally {
    video.remove();
  }
}

function serveRange(req, res, data) {
  const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
  const headers = { 'content-type': 'video/mp4', 'accept-ranges': 'bytes' };
  if (!range) {
    res.writeHead(200, { ...headers, 'content-length': data.length });
    res.end(data);
    return;
  }
  let start = range[1] === '' ? data.length - Number(range[2]) : Number(range[1]);
  let end = range[1] !== '' && range[2] !== '' ? Number(range[2]) : data.length - 1;
  start = Math.max(0, start);
  end = Math.min(end, data.length - 1);
  if (start > end) {
    res.writeHead(416, { 'content-range': `bytes */${data.length}` });
    res.end();
    return;
  }
  res.writeHead(206, { ...headers, 'content-length': end - start + 1,
    'content-range': `bytes ${start}-${end}/${data.length}` });
  res.end(data.subarray(start, end + 1));
}

async function main() {
  const jobs = process.argv.slice(2).map((a) => {
    const eq = a.lastIndexOf('=');
    return eq < 0 ? { file: a, steps: [] } : { file: a.slice(0, eq), steps: a.slice(eq + 1).split(',').map(Number) };
  });
  const files = jobs.map((j) => j.file);
  if (!files.length) {
    process.stderr.write('usage: play.mjs a.mp4[=t0,t1,...] [b.mp4 ...]\n');
    process.exit(2);
  }
  const media = files.map((f) => readFileSync(f));
  const browser = await openBrowser((req, res, url) => {
    const i = Number(url.searchParams.get('i'));
    if (url.pathname === '/media' && media[i]) {
      serveRange(req, res, media[i]);
    } else {
      res.writeHead(404);
      res.end();
    }
  }, ['--autoplay-policy=no-user-gesture-required']);
  let status = 0;
  try {
    for (let i = 0; i < files.length; i++) {
      // Below full speed the compositor has time to present every frame. A frame the
      // browser itself counts as dropped (a busy machine) is a matter of timing, not
      // of the file: that file is played again, slower.
      let r;
      let attempts = 0;
      for (const rate of [0.5, 0.25, 0.125]) {
        attempts++;
        r = await browser.page.evaluate(pagePlay,
          { url: `/media?i=${i}`, timeoutMs: 60000, rate, steps: jobs[i].steps });
        if (r.error || !r.dropped) break;
      }
      const frames = new Set(r.times).size;
      process.stdout.write(`${JSON.stringify({ file: files[i], frames, attempts, ...r })}\n`);
      if (r.error) status = 1;
    }
  } finally {
    await browser.close();
  }
  process.exit(status);
}

main().catch((e) => {
  process.stderr.write(`play: ${e.stack || e}\n`);
  process.exit(1);
});
