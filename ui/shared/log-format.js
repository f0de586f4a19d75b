// Pure text builders for the pages' session-log lines.

export const OVERLAY_DEBUG_STORAGE_KEY = 'pinlo-overlay-debug';
export const OVERLAY_DEBUG_MAX_LINES = 50;

// A main-page field value: texts as they are, everything else as JSON ("undefined" for undefined).
export function formatFieldValue(value) {
  if (typeof value === 'string') return value;
  if (value === undefined) return 'undefined';
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

export function formatFields(fields, formatValue = formatFieldValue) {
  if (!fields || typeof fields !== 'object') return '';
  return Object.entries(fields)
    .map(([name, value]) => `${name}=${formatValue(value)}`)
    .join(' ');
}

// "[{iso}] {event}" plus " name=value ..." when there are fields.
export function mainLogLine(iso, event, fields) {
  const text = formatFields(fields);
  return text ? `[${iso}] ${event} ${text}` : `[${iso}] ${event}`;
}

// A pipeline value: null as "null", everything else converted to text.
export function formatPipelineValue(value) {
  return value === null ? 'null' : String(value);
}

export function pipelineLogText(event, fields) {
  const text = formatFields(fields, formatPipelineValue);
  return text ? `annotation.pipeline ${event} ${text}` : `annotation.pipeline ${event}`;
}

// The recent-line buffer after adding one line: at most the last `max` lines.
export function appendRecentLine(lines, line, max = OVERLAY_DEBUG_MAX_LINES) {
  const next = [...lines, line];
  return next.length > max ? next.slice(next.length - max) : next;
}
