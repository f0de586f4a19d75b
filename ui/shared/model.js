// Small shared page functions: ids, escaping and screenshot references.

// "{prefix}_{r}_{t}": r from a random fraction in base 36, t the time in milliseconds in base 36.
export function makeId(prefix, now = Date.now(), random = Math.random()) {
  return `${prefix}_${random.toString(36).slice(2, 10)}_${now.toString(36)}`;
}

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// Kind, length and head of a screenshot reference, for log lines.
export function screenshotSummary(value) {
  const s = typeof value === 'string' ? value : '';
  let kind = 'other';
  if (s === '') kind = 'empty';
  else if (s.startsWith('data:image/png')) kind = 'data_png';
  else if (s.startsWith('data:image/jpeg')) kind = 'data_jpeg';
  else if (s.startsWith('/') || /^[A-Za-z]:[\\/]/.test(s)) kind = 'abs_path';
  return { kind, len: s.length, head: s.slice(0, 48).replace(/\s+/g, ' ') };
}
