// The time a page's main thread spends while something happens to it: Chromium's own count of the
// time its tasks ran (the Performance domain's TaskDuration), and the page's Performance API report of
// its long animation frames (those over 50 ms, which a person feels as a freeze). Used by the end-to-end
// test and by bench/web; it prints and compares nothing itself.
export async function mainThreadTime(page, work, { settle = 400 } = {}) {
  const cdp = await page.createCDPSession();
  await cdp.send('Performance.enable');
  const taskTime = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value * 1000;
  await page.evaluate(() => {
    window.measuredFrames = [];
    const type = PerformanceObserver.supportedEntryTypes.includes('long-animation-frame') ? 'long-animation-frame' : 'longtask';
    window.frameObserver = new PerformanceObserver((list) => { for (const entry of list.getEntries()) window.measuredFrames.push(entry.duration); });
    window.frameObserver.observe({ type });
  });
  const before = await taskTime();
  const started = Date.now();
  const result = await work();
  await new Promise((resolve) => setTimeout(resolve, settle));
  const after = await taskTime();
  const frames = await page.evaluate(() => { window.frameObserver.disconnect(); return window.measuredFrames; });
  await cdp.detach();
  return {
    result,
    mainThread: after - before,
    wall: Date.now() - started - settle,
    longFrames: frames.length,
    longest: frames.length ? Math.max(...frames) : 0,
    inLongFrames: frames.reduce((a, b) => a + b, 0),
  };
}

export const describeTime = (t) =>
  `${t.mainThread.toFixed(0)} ms of main-thread time, ${t.longFrames} frames over 50 ms (longest ${t.longest.toFixed(0)} ms)`;
