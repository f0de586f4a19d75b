// The back end's user-visible texts, read from src/base/texts.h so that the end-to-end tests
// compare against the same constants the binary was built from.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const header = readFileSync(fileURLToPath(new URL('../../src/base/texts.h', import.meta.url)), 'utf8');

// C++ string literal bodies: the escapes this header uses (\" \\ \n \uXXXX).
function unescape(body) {
  return body.replace(/\\(u[0-9A-Fa-f]{4}|.)/g, (_, escape) => {
    if (escape.startsWith('u') && escape.length === 5) return String.fromCharCode(parseInt(escape.slice(1), 16));
    return escape === 'n' ? '\n' : escape;
  });
}

// The value of `inline constexpr std::string_view {name} = "..." "...";`.
export function backendText(name) {
  const match = header.match(new RegExp(`std::string_view ${name} =\\s*((?:"(?:[^"\\\\]|\\\\.)*"\\s*)+);`));
  if (!match) throw new Error(`${name} is not a text constant of src/base/texts.h`);
  return [...match[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map(([, body]) => unescape(body)).join('');
}
