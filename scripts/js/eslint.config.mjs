// ESLint over the front ends, the browser tests and the scripts' JavaScript, run by
// scripts/check-js from the top of the tree (so the patterns below are relative to it). The
// recommended rules find what breaks at run time: undefined names, unused variables and imports,
// unreachable code, duplicate keys, a lost await's target. The few rules on top keep to what the
// code already does.
import js from "@eslint/js";
import globals from "globals";

export default [
  { ignores: ["**/node_modules/**", "build*/**"] },
  js.configs.recommended,
  {
    rules: {
      eqeqeq: ["error", "always", { null: "ignore" }],
      "no-var": "error",
      "prefer-const": "error",
      "no-unused-vars": ["error", { args: "none", caughtErrors: "none" }],
    },
  },
  {
    files: ["src/ui/**/*.js"],
    languageOptions: { sourceType: "module", globals: globals.browser },
  },
  {
    files: ["src/ui/phone/sw.js"],
    languageOptions: { sourceType: "script", globals: globals.serviceworker },
  },
  {
    files: ["scripts/**/*.mjs", "tests/scripts/**/*.mjs"],
    languageOptions: { sourceType: "module", globals: globals.node },
  },
  // The browser tests hand functions to the page (page.evaluate, waitForFunction), which run there.
  {
    files: ["tests/e2e/**/*.mjs"],
    languageOptions: { sourceType: "module", globals: { ...globals.node, ...globals.browser } },
  },
];
