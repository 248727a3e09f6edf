// A scrolling pane that keeps what the person reads where it is while rows are added above or below it
// and pictures load: the first row in view is remembered with its distance from the pane's top, and put
// back there after every change. Or, while the pane is held at its bottom, the bottom stays in view.
// The browser's own scroll anchoring is turned off for the pane (overflow-anchor: none in app.css): the
// two together moved the view twice, and not every browser has it.
export class ScrollKeeper {
  // `rows` is the element (a child of the pane) whose children are the rows; the pane must be their
  // offset parent.
  constructor(pane, rows) {
    this.pane = pane;
    this.rows = rows;
    this.pinned = true;       // whether the bottom is held
    this.anchor = null;       // the row the view is kept on
    this.offset = 0;          // its top, less the pane's scroll position
    this.scrollTop = 0;       // the pane's scroll position as last seen or set here
    this.canPin = () => true; // whether the bottom is the conversation's end (else it is not held)
    // Which rows the view may be kept on: not those that move when others arrive (a day's separator goes
    // to the top of its day).
    this.steady = () => true;
    // Whatever in the pane changes its size moves the rows below it.
    const observer = new ResizeObserver(() => this.restore());
    observer.observe(pane);
    for (const child of pane.children) observer.observe(child);
    pane.addEventListener('scroll', () => this.moved());
  }

  distanceFromBottom() {
    return this.pane.scrollHeight - this.pane.scrollTop - this.pane.clientHeight;
  }

  // The person scrolled: the view is kept where it is now. A scroll event for a position set here says
  // nothing new (and may come after the rows changed again, before the change is put right).
  moved() {
    if (Math.abs(this.pane.scrollTop - this.scrollTop) < 1) return;
    this.pinned = this.distanceFromBottom() < 4 && this.canPin();
    this.remember();
  }

  // The first row whose bottom is below the pane's top, found by halving (rows are in order).
  remember() {
    const top = this.pane.scrollTop;
    const children = this.rows.children;
    let low = 0, high = children.length - 1, found = null;
    while (low <= high) {
      const middle = (low + high) >> 1;
      const row = children[middle];
      if (row.offsetTop + row.offsetHeight > top) { found = row; high = middle - 1; } else low = middle + 1;
    }
    while (found && !this.steady(found)) found = found.nextElementSibling;
    this.anchor = found;
    this.offset = found ? found.offsetTop - top : 0;
    this.scrollTop = top;
  }

  // After a change: back to the bottom, or the remembered row back at its place. A scroll of the person's
  // own that has not been reported yet is kept as well.
  restore() {
    const pane = this.pane;
    // At the end of what can be scrolled, a lower position is the browser's: the rows below shrank.
    const clamped = pane.scrollTop >= pane.scrollHeight - pane.clientHeight - 1;
    const moved = clamped ? 0 : pane.scrollTop - this.scrollTop;
    if (moved < 0) this.pinned = false;
    if (this.pinned) {
      pane.scrollTop = pane.scrollHeight;
    } else if (this.anchor?.isConnected) {
      const wanted = this.anchor.offsetTop - this.offset + moved;
      if (Math.abs(pane.scrollTop - wanted) >= 1) pane.scrollTop = wanted;
    } else {
      this.remember();
      return;
    }
    this.scrollTop = pane.scrollTop;
  }

  // Hold the bottom from now on (a conversation opened at its newest message, a message sent).
  pin() {
    this.pinned = true;
    this.restore();
    this.remember();
  }

  // Keep this row in view where it is shown now (after jumping to it).
  keep(row) {
    this.pinned = false;
    this.anchor = row;
    this.offset = row.offsetTop - this.pane.scrollTop;
    this.scrollTop = this.pane.scrollTop;
  }

  forget() {
    this.anchor = null;
    this.pinned = true;
    this.scrollTop = 0;
  }
}
