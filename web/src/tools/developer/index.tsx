import { PlaceholderPage } from "../PlaceholderPage";
import type { ToolPageProps } from "../types";

export default function Page(props: ToolPageProps) {
  return <PlaceholderPage {...props} />;
}
