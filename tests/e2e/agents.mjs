// What the hand-off suites share: a small picture for captures, and stand-in coding agents.

// A 2 x 1 PNG: one red and one blue pixel.
export const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/4iOeWQAAAABJRU5ErkJggg==', 'base64');

// An agent that records what it was given in `records`: its arguments (NUL-separated, in
// {name}.{pid}.args, written last), the folder it started in and its environment.
export const fakeAgent = (name, records) => `#!/bin/sh
if [ "$1" = "--version" ]; then echo "${name} 9.9.9 (fake)"; exit 0; fi
out=${records}/${name}.$$
printf '%s\\0' "$@" > "$out.argv"
pwd > "$out.cwd"
env > "$out.env"
mv "$out.argv" "$out.args"
`;
