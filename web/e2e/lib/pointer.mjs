// Pointer drags for scenarios. A drag starts only once the element holds still and is
// what the pointer would hit at the starting point: on a loaded machine a late layout
// change (a list filling in, a notice appearing) can move a thin handle between the
// measurement and the press, and the press then lands on its neighbour.
import { eventually } from "./expect.mjs";

// Drags from `at(box)` (default: the element's centre) by (dx, dy) in `steps` moves.
export async function drag(page, locator, dx, dy, { steps = 4, at = (b) => ({ x: b.x + b.width / 2, y: b.y + b.height / 2 }) } = {}) {
  const start = await eventually(
    async () => {
      const before = await locator.boundingBox();
      await new Promise((r) => setTimeout(r, 50));
      const box = await locator.boundingBox();
      if (!before || !box || before.x !== box.x || before.y !== box.y || before.width !== box.width || before.height !== box.height) return false;
      const point = at(box);
      const hit = await locator.evaluate((el, p) => {
        const top = document.elementFromPoint(p.x, p.y);
        return !!top && (top === el || el.contains(top));
      }, point);
      return hit && point;
    },
    { message: `${locator} holds still under the pointer` },
  );
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move(start.x + dx, start.y + dy, { steps });
  await page.mouse.up();
}
