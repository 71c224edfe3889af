import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
    // No unit test measures time; a few work through megabytes, which a busy two-core
    // machine can stretch past the default five seconds.
    testTimeout: 60_000,
  },
});
