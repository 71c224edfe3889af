// Placeholder: the update notice at the top of the home window's views replaces this file.
export interface UpdateNoticeProps {}

export function UpdateNotice(_props: UpdateNoticeProps) {
  return null;
}
