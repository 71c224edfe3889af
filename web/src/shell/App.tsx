import { availableTool } from "./tools";
import { Home } from "./home/Home";
import { ToolWindow } from "./ToolWindow";
import { Toaster } from "../components";
import { useEffect } from "preact/hooks";
import { markDrawn } from "./drawn";

/** "?tool=<id>" naming an available tool makes this page that tool's window; anything else is the home window. */
export function App() {
  const tool = availableTool(new URLSearchParams(location.search).get("tool"));
  useEffect(() => {
    if (!tool) markDrawn("home");
  }, [tool]);
  return (
    <>
      {tool ? <ToolWindow tool={tool} /> : <Home />}
      <Toaster />
    </>
  );
}
