// Dates as a person reads them, relative to today: "Today 14:02", "Yesterday", a weekday within the last
// week, then the date (with its year only when it is not this year's). In the browser's own language.
const time = new Intl.DateTimeFormat(undefined, { timeStyle: 'short' });
const weekday = new Intl.DateTimeFormat(undefined, { weekday: 'long' });
const dayMonth = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'long' });
const dayMonthYear = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'long', year: 'numeric' });
const longDay = new Intl.DateTimeFormat(undefined, { weekday: 'long', day: 'numeric', month: 'long' });
const longDayYear = new Intl.DateTimeFormat(undefined, { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
const shortDate = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short' });
const shortDateYear = new Intl.DateTimeFormat(undefined, { dateStyle: 'short' });
const full = new Intl.DateTimeFormat(undefined, { dateStyle: 'full', timeStyle: 'short' });
const relative = typeof Intl.RelativeTimeFormat === 'function' ? new Intl.RelativeTimeFormat(undefined, { numeric: 'auto' }) : null;
const capitalised = (text) => text.charAt(0).toLocaleUpperCase() + text.slice(1);
const todayWord = capitalised(relative?.format(0, 'day') ?? 'today');
const yesterdayWord = capitalised(relative?.format(-1, 'day') ?? 'yesterday');

export function parseDate(iso) {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? null : date;
}

// Whole calendar days from `date` to `now`, by the local calendar (daylight saving changes included).
export function daysAgo(date, now = new Date()) {
  const start = (d) => Date.UTC(d.getFullYear(), d.getMonth(), d.getDate());
  return Math.round((start(now) - start(date)) / 86400000);
}

// The day's name: "Today", "Yesterday", "Monday" within the week, then "Saturday, 2 January" (and its year
// when not this year's). For day separators.
export function dayLabel(date, now = new Date()) {
  const ago = daysAgo(date, now);
  if (ago === 0) return todayWord;
  if (ago === 1) return yesterdayWord;
  if (ago > 1 && ago < 7) return capitalised(weekday.format(date));
  return capitalised((date.getFullYear() === now.getFullYear() ? longDay : longDayYear).format(date));
}

// Short, for the conversation list: "14:02" today, "Yesterday", "Monday", "4 Jan", "04/01/2025".
export function shortWhen(iso, now = new Date()) {
  const date = parseDate(iso);
  if (!date) return '';
  const ago = daysAgo(date, now);
  if (ago === 0) return time.format(date);
  if (ago === 1) return yesterdayWord;
  if (ago > 1 && ago < 7) return capitalised(weekday.format(date));
  return (date.getFullYear() === now.getFullYear() ? shortDate : shortDateYear).format(date);
}

// With the time, for search results and the like: "Today 14:02", "Yesterday 09:10", "Monday 18:30",
// "4 January 14:02", "4 January 2025 14:02".
export function longWhen(iso, now = new Date()) {
  const date = parseDate(iso);
  if (!date) return '';
  const ago = daysAgo(date, now);
  const at = time.format(date);
  if (ago === 0) return `${todayWord} ${at}`;
  if (ago === 1) return `${yesterdayWord} ${at}`;
  if (ago > 1 && ago < 7) return `${capitalised(weekday.format(date))} ${at}`;
  return `${(date.getFullYear() === now.getFullYear() ? dayMonth : dayMonthYear).format(date)} ${at}`;
}

// The time alone, for a bubble under its day separator; `fullWhen` is its tooltip.
export const timeOf = (iso) => { const date = parseDate(iso); return date ? time.format(date) : ''; };
export const fullWhen = (iso) => { const date = parseDate(iso); return date ? full.format(date) : ''; };

// Calls `changed` once the local date changes (past midnight, or after the computer slept), so that
// "Today" becomes "Yesterday".
export function whenDayChanges(changed) {
  let day = new Date().toDateString();
  const check = () => {
    const now = new Date().toDateString();
    if (now !== day) { day = now; changed(); }
  };
  setInterval(check, 60000);
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') check(); });
}
