// Drawing at most once a frame: whatever asks to be drawn meanwhile is drawn together, in the order it
// first asked. A hidden page gets no frames, so there a short timer stands in (notifications and the
// title still follow what arrives).
const jobs = new Set();
let frame = 0, timer = 0;

export function drawSoon(job) {
  jobs.add(job);
  if (frame || timer) return;
  if (document.visibilityState === 'visible') frame = requestAnimationFrame(run);
  else timer = setTimeout(run, 200);
}

function run() {
  cancelAnimationFrame(frame);
  clearTimeout(timer);
  frame = timer = 0;
  const now = [...jobs];
  jobs.clear();
  for (const job of now) job();
}

// A page shown again draws what waited at once.
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && timer) { clearTimeout(timer); timer = 0; frame = requestAnimationFrame(run); }
});
