// One naming style for the interface's files: a component's file in PascalCase after the
// component, every other module (JSX helpers too) in lower case with hyphens.
import { readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { expect, it } from "vitest";

const SRC = join(__dirname, "..", "src");

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

const COMPONENT = /^[A-Z][A-Za-z0-9]*\.tsx$/;
const MODULE = /^[a-z0-9]+(?:-[a-z0-9]+)*(?:\.d)?\.tsx?$/;

it("names every source file in the house style", () => {
  const misnamed = files(SRC)
    .filter((path) => /\.tsx?$/.test(path))
    .filter((path) => {
      const name = path.slice(path.lastIndexOf("/") + 1);
      return !COMPONENT.test(name) && !MODULE.test(name);
    })
    .map((path) => relative(SRC, path));
  expect(misnamed).toEqual([]);
});
