export { Button, IconButton, type ButtonProps, type ButtonVariant, type IconButtonProps } from "./Button";
export { copyText } from "./clipboard";
export { Dialog, type DialogProps } from "./Dialog";
export { Notice, type NoticeTone } from "./Notice";
export { SegmentedControl, type Segment, type SegmentedControlProps } from "./SegmentedControl";
export { Spinner } from "./Spinner";
export { Switch, type SwitchProps } from "./Switch";
export { Tabs, type TabItem, type TabsProps } from "./Tabs";
export { toast, Toaster } from "./Toast";
