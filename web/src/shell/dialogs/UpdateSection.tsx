// Placeholder: the settings section for application updates replaces this file.
export interface UpdateSectionProps {}

export function UpdateSection(_props: UpdateSectionProps) {
  return null;
}
