// Placeholder: the appearance picker (used in the theme dialog and the settings) replaces this file.
import { SegmentedControl } from "../../components";
import { t, useLanguage } from "../../i18n";
import { APPEARANCES, setAppearance, useAppearance, type AppearanceId } from "../appearance";

export interface AppearancePickerProps {}

export function AppearancePicker(_props: AppearancePickerProps) {
  useLanguage();
  const current = useAppearance();
  return (
    <SegmentedControl<AppearanceId>
      label={t("外观")}
      options={APPEARANCES.map((a) => ({ value: a.id, label: t(a.name) }))}
      value={current}
      onChange={setAppearance}
    />
  );
}
