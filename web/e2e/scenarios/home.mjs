// The home window: what a user sees on start, the views, opening tools.
import { visible } from "../lib/expect.mjs";

export default [
  {
    name: '"?tool=" without an available tool id shows the home window',
    async run(t) {
      const context = await t.newContext();
      for (const path of ["/?tool=nope", "/?tool=", "/?tool=JSON", "/?tool=json%20"]) {
        const { page } = await t.openPage({ context, path });
        await visible(page.getByRole("heading", { name: "工具中心" }));
      }
    },
  },
];
